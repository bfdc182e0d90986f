/*
 * Checks how loadRuleOptions turns environment variables into the fields of Thresholds, and the
 * error line it gives for a value it refuses. The tests set variables, call the loader on a fresh
 * Thresholds and look at the fields or the text. The environment belongs to the whole process, so
 * a fixture empties the options before each test and restores them afterwards. Without that, a
 * value from the developer's shell or from an earlier test would change the results.
 */
#include "login/rules.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace qiro::login {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The position in this array ties a name to its saved value. An option missing here would be
// neither cleared nor restored.
const char *const RuleOptionNames[] = {"QIRO_BAN_COOLOFF", "QIRO_LOCK_COOLOFF",
                                       "QIRO_TRUSTED_DEVICES", "QIRO_BAN_IPV6_PREFIX",
                                       "QIRO_TRUSTED_ADDRESSES"};

// Clears the rule options for a test and puts back what the environment held before.
class Settings : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char *name : RuleOptionNames) {
            const char *v = std::getenv(name);
            // Copied before the variable is removed, as the pointer from getenv may not outlive
            // that. An unset variable is kept apart from one set to empty, so each comes back as
            // it was.
            saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(name);
        }
    }
    // Also runs after a fatal assertion in the test body, so a failed test does not pass its
    // settings on.
    void TearDown() override {
        for (std::size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i])
                ::setenv(RuleOptionNames[i], saved_[i]->c_str(), 1);
            else
                ::unsetenv(RuleOptionNames[i]);
        }
    }

  private:
    // One element per option name, in the same order; it starts empty because GoogleTest makes a
    // new fixture object for each test.
    std::vector<std::optional<std::string>> saved_;
};

TEST_F(Settings, RuleOptionsUnsetOrEmptyAreOff) {
    // The cast gives both elements one type, without which the braced list could not be deduced.
    for (const char *value : {static_cast<const char *>(nullptr), ""}) {
        for (const char *name : RuleOptionNames)
            value ? ::setenv(name, value, 1) : ::unsetenv(name);
        Thresholds t;
        // Values other than the defaults go in first, so the zeros below show that the loader
        // writes them and does not merely leave the fields alone.
        t.BanCooloff = seconds{1};
        t.LockCooloff = seconds{1};
        t.TrustedDevices = 1;
        t.BanIPv6Prefix = 1;
        t.TrustedAddresses.resize(1);
        std::string error;
        ASSERT_TRUE(loadRuleOptions(t, error)) << error;
        EXPECT_EQ(t.BanCooloff, microseconds{0});
        EXPECT_EQ(t.LockCooloff, microseconds{0});
        EXPECT_EQ(t.TrustedDevices, 0);
        EXPECT_EQ(t.BanIPv6Prefix, 0);
        EXPECT_TRUE(t.TrustedAddresses.empty());
    }
}

TEST_F(Settings, RuleOptionsRead) {
    ::setenv("QIRO_BAN_COOLOFF", "15m", 1);
    ::setenv("QIRO_LOCK_COOLOFF", "365d", 1);
    ::setenv("QIRO_TRUSTED_DEVICES", "1000000", 1);
    ::setenv("QIRO_BAN_IPV6_PREFIX", "128", 1);
    ::setenv("QIRO_TRUSTED_ADDRESSES", "10.0.0.0/8, 2001:db8::/32", 1);
    Thresholds t;
    std::string error;
    ASSERT_TRUE(loadRuleOptions(t, error)) << error;
    EXPECT_EQ(t.BanCooloff, minutes{15});
    // 365 days is the longest duration taken; the device count and the IPv6 prefix above and below
    // are at their upper limits too.
    EXPECT_EQ(t.LockCooloff, hours{24 * 365});
    EXPECT_EQ(t.TrustedDevices, 1000000);
    EXPECT_EQ(t.BanIPv6Prefix, 128);
    ASSERT_EQ(t.TrustedAddresses.size(), 2u);
    EXPECT_FALSE(t.TrustedAddresses[0].IPv6);
    EXPECT_TRUE(t.TrustedAddresses[1].IPv6);
}

TEST_F(Settings, Durations) {
    struct Case {
        const char *Text;
        microseconds Value;
    };
    // Zero is the one number accepted without a unit. Leading zeros do not make a number octal or
    // invalid, and the year is spelled in seconds, minutes and hours to reach the same limit in
    // each: 31536000 / 3600 = 8760 hours.
    const Case cases[] = {
        {"0", microseconds{0}},   {"0s", microseconds{0}}, {"0d", microseconds{0}},
        {"1s", seconds{1}},       {"90s", seconds{90}},    {"15m", minutes{15}},
        {"1h", hours{1}},         {"2d", hours{48}},       {"31536000s", hours{8760}},
        {"525600m", hours{8760}}, {"8760h", hours{8760}},  {"007m", minutes{7}},
    };
    for (const Case &c : cases) {
        ::setenv("QIRO_BAN_COOLOFF", c.Text, 1);
        Thresholds t;
        std::string error;
        ASSERT_TRUE(loadRuleOptions(t, error)) << c.Text << ": " << error;
        EXPECT_EQ(t.BanCooloff, c.Value) << c.Text;
    }
}

TEST_F(Settings, RuleOptionErrorLines) {
    struct Case {
        const char *Name;
        const char *Text;
        const char *Error;
    };
    const char *const duration = "(a duration: 0, or a whole number followed by s, m, h or d)";
    const char *const list = "(IPv4 or IPv6 addresses and CIDR prefixes, separated by commas)";
    // Several rows lie one step past a limit, such as 366d, 8761h, 1000001 and 129. The
    // twenty-digit number does not fit in 64 bits and must be refused, not wrapped round to a
    // small value.
    const Case cases[] = {
        {"QIRO_BAN_COOLOFF", "5x", duration},
        {"QIRO_BAN_COOLOFF", "15", duration},
        {"QIRO_BAN_COOLOFF", "m", duration},
        {"QIRO_BAN_COOLOFF", "15mm", duration},
        {"QIRO_BAN_COOLOFF", "15M", duration},
        {"QIRO_BAN_COOLOFF", "1h30m", duration},
        {"QIRO_BAN_COOLOFF", "-5m", duration},
        {"QIRO_BAN_COOLOFF", "+5m", duration},
        {"QIRO_BAN_COOLOFF", " 5m", duration},
        {"QIRO_BAN_COOLOFF", "5 m", duration},
        {"QIRO_BAN_COOLOFF", "1.5h", duration},
        {"QIRO_BAN_COOLOFF", "366d", duration},
        {"QIRO_BAN_COOLOFF", "8761h", duration},
        {"QIRO_BAN_COOLOFF", "99999999999999999999s", duration},
        {"QIRO_LOCK_COOLOFF", "1w", duration},
        {"QIRO_TRUSTED_DEVICES", "x", "(a whole number from 0 to 1000000)"},
        {"QIRO_TRUSTED_DEVICES", "-1", "(a whole number from 0 to 1000000)"},
        {"QIRO_TRUSTED_DEVICES", "1000001", "(a whole number from 0 to 1000000)"},
        {"QIRO_BAN_IPV6_PREFIX", "200", "(a whole number from 0 to 128)"},
        {"QIRO_BAN_IPV6_PREFIX", "/64", "(a whole number from 0 to 128)"},
        {"QIRO_BAN_IPV6_PREFIX", "129", "(a whole number from 0 to 128)"},
    };
    // Each variable is removed again at the end of its row: reading stops at the first bad option,
    // so one left behind could be reported in place of the next row's.
    for (const Case &c : cases) {
        ::setenv(c.Name, c.Text, 1);
        Thresholds t;
        std::string error;
        EXPECT_FALSE(loadRuleOptions(t, error)) << c.Name << "=" << c.Text;
        EXPECT_EQ(error, std::string(c.Name) + ": invalid value \"" + c.Text + "\" " + c.Error);
        ::unsetenv(c.Name);
    }

    ::setenv("QIRO_TRUSTED_ADDRESSES", "10.0.0.0/8, 10.0.0.1/40 ,::1", 1);
    Thresholds t;
    std::string error;
    EXPECT_FALSE(loadRuleOptions(t, error));
    // The line quotes the faulty entry without its blanks and then the whole value as it was set,
    // so the operator can find the entry in a long list.
    EXPECT_EQ(error, std::string("QIRO_TRUSTED_ADDRESSES: invalid entry \"10.0.0.1/40\" in "
                                 "\"10.0.0.0/8, 10.0.0.1/40 ,::1\" ") +
                         list);
    // The good entry before the bad one is not kept: a list is taken whole or not at all.
    EXPECT_TRUE(t.TrustedAddresses.empty());
}

// A bad option stops the reading there: those before it are kept, the rest untouched.
TEST_F(Settings, RuleOptionsBeforeABadOneAreKept) {
    ::setenv("QIRO_BAN_COOLOFF", "1h", 1);
    ::setenv("QIRO_LOCK_COOLOFF", "2h", 1);
    ::setenv("QIRO_TRUSTED_DEVICES", "5", 1);
    ::setenv("QIRO_BAN_IPV6_PREFIX", "x", 1);
    // The bad prefix is read after the other three options, which is why their values arrive
    // although the call fails. A change in the loader's reading order would show here.
    Thresholds t;
    std::string error;
    EXPECT_FALSE(loadRuleOptions(t, error));
    EXPECT_EQ(t.BanCooloff, hours{1});
    EXPECT_EQ(t.LockCooloff, hours{2});
    EXPECT_EQ(t.TrustedDevices, 5);
    EXPECT_EQ(t.BanIPv6Prefix, 0);
}

} // namespace
} // namespace qiro::login
