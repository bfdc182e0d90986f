/*
 * Pins down the cookie value format and the order in which decoding rejects bad input. A map is
 * serialized and base64url-encoded into a payload, joined as timestamp|payload|MAC, and that
 * envelope is base64url-encoded again. The helpers rebuild these layers by hand, so a test can
 * break one layer while the ones around it stay correct. The codec runs on a fixed clock, which
 * makes its output repeatable and lets the age limit be tested to the second.
 */
#include "session/signed_cookie_codec.hpp"

#include "session/base64.hpp"
#include "session/session_test_support.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <optional>

namespace qiro::session {
namespace {

using namespace test;

const std::string Key = "codec-test-signing-key";

// An independent HMAC-SHA-256, so the tests can sign envelopes the codec would never write.
std::string hmac(const std::string &key, const std::string &message) {
    // The MAC is raw bytes and may contain zeros, so the string is built from the length HMAC
    // reports, 32 for SHA-256, and not up to a terminator.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char *>(message.data()), message.size(), out, &len);
    return std::string(reinterpret_cast<const char *>(out), len);
}

std::string seal(const std::string &timestamp, const std::string &payload,
                 const std::string &key = Key, const std::string &name = Name) {
    // The cookie name is part of the signed message but not of the envelope. A value signed for
    // one name therefore fails under another, though nothing in it names the cookie.
    return timestamp + "|" + payload + "|" + hmac(key, name + "|" + timestamp + "|" + payload);
}

// Removes only the outer base64url layer; the payload inside stays encoded.
std::string unwrap(const std::string &value) {
    std::string envelope;
    EXPECT_FALSE(decodeBase64Url(value, envelope));
    return envelope;
}

const SessionValues Sample{{"user_id", "42"}, {"notice", "You must be logged in"}};

TEST(SignedCookieCodec, RoundTripsArbitraryMaps) {
    SignedCookieCodec codec(Key, fixedClock(Now));
    std::string binary;
    for (int b = 0; b < 256; ++b)
        binary += static_cast<char>(b);
    // The binary strings and the separators "|", "=" and ";" must not disturb the envelope or the
    // cookie line. They can't, because the payload is base64url text before it is joined.
    const SessionValues cases[] = {{}, {{"", ""}}, Sample, {{binary, binary}, {"|", "|=;\""}}};
    for (const auto &values : cases) {
        std::string value = encoded(codec, values);
        for (char c : value)
            ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ||
                        c == '=')
                << value;
        SessionValues back{{"stale", "x"}};
        ASSERT_FALSE(codec.decodeValue(Name, value, back));
        EXPECT_EQ(back, values);
    }
}

TEST(SignedCookieCodec, EnvelopeIsTimestampPayloadMac) {
    SignedCookieCodec codec(Key, fixedClock(Now));
    std::string envelope = unwrap(encoded(codec, Sample));
    std::string payload = encodeBase64Url(serializeValues(Sample));
    EXPECT_EQ(envelope, seal(std::to_string(Now), payload));
}

TEST(SignedCookieCodec, EncodingFailsPastTheLengthLimit) {
    SignedCookieCodec codec(Key, fixedClock(Now));
    std::string value = "unchanged";
    // The 3000 characters serialize to 3006 bytes, and the payload takes 4008. With a 10-digit
    // timestamp, two bars and a 32-byte MAC the envelope has 4052 bytes, which encode to 5404
    // characters, past the limit of 4096.
    EXPECT_EQ(codec.encodeValue(Name, {{"k", std::string(3000, 'x')}}, value),
              SessionErrc::ValueTooLong);
    EXPECT_EQ(value, "unchanged");
    EXPECT_EQ(make_error_code(SessionErrc::ValueTooLong).message(),
              "signedcookie: the value is too long");
}

// A cookie value of exactly the limit, found by growing one value.
std::string valueOfLength(const SignedCookieCodec &codec, std::size_t length) {
    // Base64 grows in steps of four, so several n share one length and the first match is
    // returned. For 4096 that is n = 2263: 2269 serialized bytes, a payload of 3028, an envelope
    // of 3072.
    for (std::size_t n = 0; n < length; ++n) {
        std::string value;
        // An encoding error means the limit has been passed; longer values would only fail as
        // well.
        if (codec.encodeValue(Name, {{"k", std::string(n, 'x')}}, value))
            break;
        if (value.size() == length)
            return value;
    }
    ADD_FAILURE() << "no value of length " << length;
    return {};
}

// Signs a payload under successive timestamps until the raw MAC holds a "|" byte.
std::string sealWithBarInMac(const std::string &payload) {
    // About one MAC in eight has such a byte among its 32, so a hit comes quickly. Counting down
    // keeps the timestamps in the past and less than 10000 seconds old, far from the age limit.
    for (std::int64_t ts = Now; ts > Now - 10000; --ts) {
        std::string stamp = std::to_string(ts);
        if (hmac(Key, Name + "|" + stamp + "|" + payload).find('|') != std::string::npos)
            return seal(stamp, payload);
    }
    ADD_FAILURE() << "no MAC with a bar found";
    return {};
}

std::string changedAt(std::string envelope, std::size_t index) {
    // Picks a letter that is sure to differ from the one in place. The result is encoded again, so
    // the damage is met at the MAC check and not in the outer base64url layer.
    envelope.at(index) = envelope[index] == 'A' ? 'B' : 'A';
    return encodeBase64Url(envelope);
}

TEST(SignedCookieCodec, DecodingChecksInOrder) {
    SignedCookieCodec codec(Key, fixedClock(Now));
    const std::string payload = encodeBase64Url(serializeValues(Sample));
    const std::string good = seal(std::to_string(Now), payload);
    // The timestamp has 10 digits and a bar follows, so the payload starts at index 11.
    const std::size_t payloadAt = std::to_string(Now).size() + 1;
    const std::string barMac = sealWithBarInMac(payload);
    // Looks past the second bar, inside the MAC itself. Decoding must therefore split at the first
    // two bars only and leave later ones to the MAC.
    ASSERT_NE(barMac.find('|', payloadAt + payload.size() + 1), std::string::npos);
    auto at = [](std::int64_t ts) { return std::to_string(ts); };

    struct Case {
        std::string What;
        std::string Text;
        std::string Error; // empty: decodes to Sample
    };
    const std::string tooLong = "signedcookie: the value is too long";
    const std::string notValid = "signedcookie: the value is not valid";
    const std::string base64Char = "illegal base64url data: invalid character";
    const std::string atLimit = valueOfLength(codec, 4096);
    // Entries follow the order of the checks, and some break two rules to show which one is met
    // first: 4097 "!" characters count as too long, not as bad base64url, and an expired value
    // with a broken payload counts as expired. From step 5 on the envelopes are sealed with the
    // right key, since otherwise the MAC check would stop them. An age of exactly 2592000 seconds
    // still passes, and 9223372036854775808 is one more than a signed 64-bit number can hold.
    const Case cases[] = {
        {"the valid value", encodeBase64Url(good), ""},
        // 1. length, before anything else
        {"4097 characters", std::string(4097, '!'), tooLong},
        {"4097 base64 characters", std::string(4097, 'A'), tooLong},
        // 2. outer base64url
        {"outer value not base64url", "AAAA!AAA", base64Char},
        {"outer value badly padded", "AAAAA===", "illegal base64url data: incorrect padding"},
        {"outer value unpadded", "QUJDQQ", "illegal base64url data: length is not a multiple of 4"},
        // 3. split
        {"no bar", encodeBase64Url("1420200000"), "signedcookie: the value is malformed"},
        {"one bar", encodeBase64Url("1420200000|payload"), "signedcookie: the value is malformed"},
        // 4. MAC
        {"timestamp byte changed", changedAt(good, 0), notValid},
        {"payload byte changed", changedAt(good, payloadAt + 3), notValid},
        {"MAC byte changed", changedAt(good, good.size() - 1), notValid},
        {"MAC cut short", encodeBase64Url(good.substr(0, good.size() - 1)), notValid},
        {"another key", encoded(SignedCookieCodec("another-key", fixedClock(Now)), Sample),
         notValid},
        {"another cookie name", encoded(codec, Sample, "other_session"), notValid},
        {"a MAC holding a bar", encodeBase64Url(barMac), ""},
        // 5. timestamp syntax
        {"timestamp not decimal", encodeBase64Url(seal("14202x0000", payload)),
         "signedcookie: invalid timestamp"},
        {"timestamp empty", encodeBase64Url(seal("", payload)), "signedcookie: invalid timestamp"},
        {"timestamp past 64 bits", encodeBase64Url(seal("9223372036854775808", payload)),
         "signedcookie: invalid timestamp"},
        // Appended rather than "+" + at(Now): gcc 12 at -O3 reports a false overlap
        // (-Wrestrict) in the insert that operator+ makes of a literal and a temporary.
        {"timestamp with plus sign",
         encodeBase64Url(seal(std::string("+").append(at(Now)), payload)), ""},
        {"timestamp with two signs",
         encodeBase64Url(seal(std::string("+-").append(at(Now)), payload)),
         "signedcookie: invalid timestamp"},
        // 6. age
        {"exactly 30 days old", encodeBase64Url(seal(at(Now - 2592000), payload)), ""},
        {"one second older", encodeBase64Url(seal(at(Now - 2592001), payload)),
         "signedcookie: expired timestamp"},
        {"expired, payload broken too", encodeBase64Url(seal(at(Now - 2592001), "AAA!")),
         "signedcookie: expired timestamp"},
        {"negative timestamp", encodeBase64Url(seal("-1", payload)),
         "signedcookie: expired timestamp"},
        {"future timestamp", encodeBase64Url(seal(at(Now + 86400 * 365), payload)), ""},
        // 7. payload base64url
        {"payload not base64url", encodeBase64Url(seal(at(Now), "AAA!")), base64Char},
        // 8. deserialization
        {"payload not session data", encodeBase64Url(seal(at(Now), encodeBase64Url("\x07garbage"))),
         "session data: unknown format"},
    };
    for (const auto &c : cases) {
        SessionValues values{{"kept", "yes"}};
        auto ec = codec.decodeValue(Name, c.Text, values);
        if (c.Error.empty()) {
            EXPECT_FALSE(ec) << c.What << ": " << ec.message();
            EXPECT_EQ(values, Sample) << c.What;
            continue;
        }
        // The message text also tells which layer refused the value: the envelope, base64url or
        // the session data.
        EXPECT_EQ(ec.message(), c.Error) << c.What;
        EXPECT_EQ(values, (SessionValues{{"kept", "yes"}})) << c.What;
    }

    // Exactly the limit passes the length test and decodes.
    ASSERT_EQ(atLimit.size(), 4096u);
    SessionValues values;
    EXPECT_FALSE(codec.decodeValue(Name, atLimit, values));
    // Encoding the decoded map again under the same clock gives the identical string, so nothing
    // was lost at the limit.
    EXPECT_EQ(encoded(codec, values), atLimit);
}

} // namespace
} // namespace qiro::session
