/*
 * Runs the address functions behind the login rules over tables of literal inputs and compares the
 * results with bytes from inet_pton or with fixed strings. Reading one address comes first, then a
 * comma-separated list of addresses and prefixes, since the matching test builds its lists with
 * that same parser. The last test covers the key under which a whole IPv6 network is banned. Each
 * test makes its own lists, so they share no state and may run in any order.
 */
#include "login/client_address.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace qiro::login {
namespace {

// The bytes of \p text as inet_pton reads it, to compare parsed entries against.
std::array<unsigned char, 16> bytesOf(const char *text) {
    // Zeroed because inet_pton writes four bytes for IPv4. Comparing all sixteen therefore also
    // requires the parser to leave the other twelve at zero.
    std::array<unsigned char, 16> b{};
    bool v6 = std::string_view(text).find(':') != std::string_view::npos;
    // A mistyped address in a test's own table fails here, instead of comparing against zeros
    // unnoticed.
    EXPECT_EQ(inet_pton(v6 ? AF_INET6 : AF_INET, text, b.data()), 1) << text;
    return b;
}

TEST(ClientAddress, ParseOneAddress) {
    struct Case {
        const char *Text;
        bool Valid;
        bool IPv6;
        // Compared as bytes, so it shows which spellings mean the same address; rows that are not
        // valid leave it empty.
        const char *Canonical;
    };
    const Case cases[] = {
        {"192.0.2.1", true, false, "192.0.2.1"},
        {"0.0.0.0", true, false, "0.0.0.0"},
        {"255.255.255.255", true, false, "255.255.255.255"},
        {"::1", true, true, "::1"},
        {"::", true, true, "::"},
        {"2001:DB8:0:0:0:0:0:1", true, true, "2001:db8::1"},
        {"2001:0db8:0001:0002:0000:0000:0000:0003", true, true, "2001:db8:1:2::3"},
        {"::ffff:192.0.2.1", true, true, "::ffff:192.0.2.1"},
        {"1.2.3", false, false, ""},
        {"1.2.3.4.5", false, false, ""},
        {"256.1.2.3", false, false, ""},
        {"01.2.3.4", false, false, ""},
        {"1.2.3.4:80", false, false, ""},
        {"[::1]", false, false, ""},
        {"[::1]:80", false, false, ""},
        {"fe80::1%eth0", false, false, ""},
        {"fe80::1%1", false, false, ""},
        {" 1.2.3.4", false, false, ""},
        {"1.2.3.4 ", false, false, ""},
        {"1.2.3.4, 5.6.7.8", false, false, ""},
        {"1.2.3.4,5.6.7.8", false, false, ""},
        {"1.2.3.4/32", false, false, ""},
        {"2001:db8::1::2", false, false, ""},
        {"2001:db8:0:0:0:0:0:0:1", false, false, ""},
        {"12345::1", false, false, ""},
        {"localhost", false, false, ""},
        {"", false, false, ""},
    };
    for (const Case &c : cases) {
        std::optional<AddressPrefix> a = parseAddress(c.Text);
        // Fatal, because the checks below dereference the optional.
        ASSERT_EQ(a.has_value(), c.Valid) << c.Text;
        if (!c.Valid)
            continue;
        EXPECT_EQ(a->IPv6, c.IPv6) << c.Text;
        // A single address is a prefix of full width, which lets the same type serve for list
        // entries.
        EXPECT_EQ(a->Length, c.IPv6 ? 128 : 32) << c.Text;
        EXPECT_EQ(a->Bytes, bytesOf(c.Canonical)) << c.Text;
    }
    // A NUL inside the text must not let the part before it pass for the whole.
    EXPECT_FALSE(parseAddress(std::string_view("1.2.3.4\0x", 9)));
}

TEST(ClientAddress, ParseList) {
    std::vector<AddressPrefix> list;
    std::string bad;
    ASSERT_TRUE(
        parseAddressList(" 10.0.0.0/8 ,192.0.2.7,\t2001:db8::/32 , ::1/128,0.0.0.0/0", list, bad));
    ASSERT_EQ(list.size(), 5u);
    EXPECT_FALSE(list[0].IPv6);
    EXPECT_EQ(list[0].Length, 8);
    EXPECT_EQ(list[0].Bytes, bytesOf("10.0.0.0"));
    // An entry without a slash gets the full width of its family.
    EXPECT_EQ(list[1].Length, 32);
    EXPECT_EQ(list[1].Bytes, bytesOf("192.0.2.7"));
    EXPECT_TRUE(list[2].IPv6);
    EXPECT_EQ(list[2].Length, 32);
    EXPECT_EQ(list[2].Bytes, bytesOf("2001:db8::"));
    EXPECT_EQ(list[3].Length, 128);
    EXPECT_EQ(list[4].Length, 0);

    // The list still holds five entries from the call above, so this also shows that success
    // replaces the contents. Empty text is a valid empty list, while blanks alone are refused
    // below.
    ASSERT_TRUE(parseAddressList("", list, bad));
    EXPECT_TRUE(list.empty());

    struct Case {
        const char *Text;
        const char *Bad;
    };
    const Case cases[] = {
        {"10.0.0.1/8", "10.0.0.1/8"},         // host bits set
        {"2001:db8::1/64", "2001:db8::1/64"}, // host bits set
        {"10.0.0.64/25", "10.0.0.64/25"},     // a host bit past a byte's first
        {"2001:db8:1:280::/56", "2001:db8:1:280::/56"},
        {"10.0.0.0/33", "10.0.0.0/33"},          // too long for IPv4
        {"10.0.0.1/40", "10.0.0.1/40"},          // too long for IPv4
        {"::/129", "::/129"},                    // too long for IPv6
        {"10.0.0.0/", "10.0.0.0/"},              // no length
        {"10.0.0.0/+8", "10.0.0.0/+8"},          // a sign
        {"10.0.0.0/8/8", "10.0.0.0/8/8"},        // two lengths
        {"10.0.0.0/ 8", "10.0.0.0/ 8"},          // a blank inside
        {"/8", "/8"},                            // no address
        {"10.0.0.1,,10.0.0.2", ""},              // an empty entry
        {"10.0.0.1,", ""},                       // a trailing comma
        {" ", ""},                               // blanks alone
        {"10.0.0.1, example.com", "example.com"} // a name
    };
    for (const Case &c : cases) {
        std::vector<AddressPrefix> kept(1);
        kept[0].Length = 7;
        std::string b;
        EXPECT_FALSE(parseAddressList(c.Text, kept, b)) << c.Text;
        // The bad entry is reported without the blanks around it. For an empty entry that is an
        // empty string, so only the return value tells of the failure.
        EXPECT_EQ(b, c.Bad) << c.Text;
        ASSERT_EQ(kept.size(), 1u) << c.Text;
        EXPECT_EQ(kept[0].Length, 7) << c.Text;
    }
    // The bits up to the length may be set, in the middle of a byte too.
    EXPECT_TRUE(parseAddressList("10.0.0.128/25, 2001:db8:1:280::/57", list, bad));
}

TEST(ClientAddress, TrustedMatchesItsOwnFamilyOnly) {
    std::vector<AddressPrefix> trusted;
    std::string bad;
    ASSERT_TRUE(
        parseAddressList("10.1.0.0/16, 192.0.2.7, 2001:db8:1::/48, fe80::/10", trusted, bad));
    struct Case {
        const char *Client;
        bool Trusted;
    };
    // The /10 ends inside the second byte: 0xbf is 10111111 and shares its top two bits with 0x80,
    // while 0xc0 starts with 11. Mapped addresses do not match the IPv4 entries, and a client text
    // that is not a single address matches nothing.
    const Case cases[] = {
        {"10.1.0.0", true},
        {"10.1.255.255", true},
        {"10.2.0.0", false},
        {"10.0.255.255", false},
        {"192.0.2.7", true},
        {"192.0.2.8", false},
        {"2001:db8:1::1", true},
        {"2001:db8:1:ffff:ffff:ffff:ffff:ffff", true},
        {"2001:db8:2::1", false},
        {"febf::1", true},  // the last of fe80::/10
        {"fec0::1", false}, // just past it
        {"::ffff:10.1.2.3", false},
        {"::ffff:192.0.2.7", false},
        {"10.1.2.3:80", false},
        {"10.1.2.3, 10.1.2.4", false},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isTrustedAddress(trusted, c.Client), c.Trusted) << c.Client;

    // A length of zero compares no bits, which leaves the family alone to decide; a mapped address
    // counts as IPv6 here.
    std::vector<AddressPrefix> everyV6;
    ASSERT_TRUE(parseAddressList("::/0", everyV6, bad));
    EXPECT_TRUE(isTrustedAddress(everyV6, "2001:db8::1"));
    EXPECT_TRUE(isTrustedAddress(everyV6, "::ffff:10.1.2.3"));
    EXPECT_FALSE(isTrustedAddress(everyV6, "10.1.2.3"));

    std::vector<AddressPrefix> everyV4;
    ASSERT_TRUE(parseAddressList("0.0.0.0/0", everyV4, bad));
    EXPECT_TRUE(isTrustedAddress(everyV4, "203.0.113.9"));
    EXPECT_FALSE(isTrustedAddress(everyV4, "::1"));

    EXPECT_FALSE(isTrustedAddress({}, "10.1.2.3"));
}

TEST(ClientAddress, IPv6BanKey) {
    struct Case {
        const char *Client;
        int Prefix;
        const char *Key; // nullptr: none
    };
    // The key is the address with the bits past the prefix cleared, in its short lower-case form,
    // followed by the length. A /57 keeps nine bits of the fourth group, so 0x2ff becomes 0x280
    // and 0x27f becomes 0x200. Lengths outside 1 to 128 give no key, nor does an IPv4 client at
    // any length listed.
    const Case cases[] = {
        {"2001:db8:1:2:3:4:5:6", 64, "2001:db8:1:2::/64"},
        {"2001:DB8:1:2:ffff::1", 64, "2001:db8:1:2::/64"},
        {"2001:db8:1:2:3:4:5:6", 48, "2001:db8:1::/48"},
        {"2001:db8:1:2ff:3:4:5:6", 57, "2001:db8:1:280::/57"},
        {"2001:db8:1:27f:3:4:5:6", 57, "2001:db8:1:200::/57"},
        {"2001:db8:1:2:3:4:5:6", 1, "::/1"},
        {"ffff::", 1, "8000::/1"},
        {"2001:db8:0:0:0:0:0:1", 128, "2001:db8::1/128"},
        {"::ffff:192.0.2.1", 128, "::ffff:192.0.2.1/128"},
        {"::ffff:192.0.2.1", 96, "::ffff:0.0.0.0/96"},
        {"2001:db8::1", 0, nullptr},
        {"2001:db8::1", 129, nullptr},
        {"2001:db8::1", -1, nullptr},
        {"192.0.2.1", 64, nullptr},
        {"192.0.2.1", 24, nullptr},
        {"2001:db8::1, 2001:db8::2", 64, nullptr},
        {"[2001:db8::1]:443", 64, nullptr},
        {"unknown", 64, nullptr},
    };
    for (const Case &c : cases) {
        std::optional<std::string> key = ipv6BanKey(c.Client, c.Prefix);
        if (c.Key == nullptr)
            EXPECT_FALSE(key) << c.Client << " /" << c.Prefix << ": " << key.value_or("");
        else
            EXPECT_EQ(key.value_or("(none)"), c.Key) << c.Client << " /" << c.Prefix;
    }
}

} // namespace
} // namespace qiro::login
