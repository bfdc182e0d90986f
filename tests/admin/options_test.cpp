// The tool under the options of the rules: what status and the report say agrees with
// what the service decides, and trusted devices are listed and revoked.

#include "admin/console.hpp"
#include "admin_fixture.hpp"

#include "login_db/login_state.hpp"

#include <chrono>
#include <sstream>

using namespace qiro::login_db;
using namespace qiro::login;

namespace {

using qiro::testing::AdminRun;
using qiro::testing::AdminTest;
using namespace qiro;

using RuleOptions = AdminTest;

// The lines of \p text.
std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The whitespace-separated words of \p line.
std::vector<std::string> wordsOf(const std::string &line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// Rows written in the past, oldest first: Count attempts, the newest MinutesAgo minutes ago.
struct Rows {
    int Count;
    int MinutesAgo;
    bool Succeeded;
};

// A ban and a lock under a cool-off: for each log, status, the report and the decision of
// the next attempt agree on whether it stands, and status tells when it ends (or ended).
// The address and the account of each case share their rows, at one threshold.
TEST_F(RuleOptions, CooloffStatusReportAndDecisionAgree) {
    struct Case {
        const char *Name;
        std::vector<Rows> Log;
        bool Cooloff; // 15 minutes for bans and locks, else none
        bool Stands;
        bool RanOut; // the count reaches the threshold, but its cool-off ran out
    };
    const Case cases[] = {
        {"within the cool-off", {{10, 5, false}}, true, true, false},
        {"past the cool-off", {{10, 20, false}}, true, false, true},
        {"the next failure after it refuses again",
         {{10, 30, false}, {1, 0, false}},
         true,
         true,
         false},
        {"a success in between resets the count",
         {{10, 40, false}, {1, 30, true}, {1, 0, false}},
         true,
         false,
         false},
        {"below the threshold", {{9, 1, false}}, true, false, false},
        {"without a cool-off, hours ago", {{10, 600, false}}, false, true, false},
    };
    const auto cooloff = std::chrono::minutes(15);
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        ++round;
        std::string ip = "192.0.2." + std::to_string(round);
        std::string login = "user" + std::to_string(round);
        login::User user = account(login);
        for (const Rows &r : c.Log)
            for (int i = r.Count - 1; i >= 0; --i)
                ASSERT_FALSE(db().exec(
                    "INSERT INTO login_log (created_at, user_id, login, ip, succeeded) VALUES "
                    "(NOW(6) - INTERVAL ? SECOND, ?, ?, ?, ?)",
                    {std::int64_t{r.MinutesAgo * 60 + i}, user.ID, std::string_view(login),
                     std::string_view(ip), std::int64_t{r.Succeeded}}));
        login::Thresholds limits;
        limits.UserLock = 10;
        settings_ = {{"QIRO_USER_LOCK_THRESHOLD", "10"}};
        if (c.Cooloff) {
            limits.BanCooloff = limits.LockCooloff = cooloff;
            settings_.emplace_back("QIRO_BAN_COOLOFF", "15m");
            settings_.emplace_back("QIRO_LOCK_COOLOFF", "900s");
        }
        store::Time latest;
        ASSERT_FALSE(db().queryRow("SELECT MAX(created_at) FROM login_log WHERE ip_hash = "
                                   "UNHEX(SHA2(?, 256))",
                                   {std::string_view(ip)}, {&latest}));
        std::string ends = qiro::admin::shownTime(latest + cooloff);

        struct Subject {
            std::vector<std::string> Args;
            const char *Closed, *Rule;
        };
        for (const Subject &s : {Subject{{"status", ip}, "banned", "ban"},
                                 Subject{{"status", "--login", login}, "locked", "lock"}}) {
            SCOPED_TRACE(s.Rule);
            auto r = admin(s.Args);
            ASSERT_EQ(r.Status, 0) << r.Err;
            std::vector<std::string> lines = linesOf(r.Out);
            ASSERT_GE(lines.size(), 5u) << r.Out;
            std::string state = c.Stands   ? std::string(s.Closed)
                                : c.RanOut ? "open (cool-off ran out at " + ends + ")"
                                           : "open";
            EXPECT_EQ(lines[3], "state: " + state) << r.Out;
            // When it ends, only while it stands under a cool-off.
            if (c.Stands && c.Cooloff)
                EXPECT_EQ(lines[4], std::string(s.Rule) + " ends: " + ends);
            else
                EXPECT_EQ(lines[4].rfind("latest success: ", 0), 0u) << r.Out;
        }

        auto report = admin({"report"});
        ASSERT_EQ(report.Status, 0) << report.Err;
        EXPECT_EQ(report.Out.find("\"" + ip + "\"") != std::string::npos, c.Stands) << report.Out;
        EXPECT_EQ(report.Out.find("\"" + login + "\"") != std::string::npos, c.Stands)
            << report.Out;

        // The service's decision last, as it writes a row: the ban alone (no account),
        // then the lock alone (from an address of no ban).
        auto now = std::chrono::system_clock::now();
        auto [byAddress, addressErr] = login_db::decideAttempt(db(), limits, ip, "nobody", std::nullopt,
                                                          login::Verdict::NoAccount, now);
        ASSERT_FALSE(addressErr) << addressErr.Message;
        EXPECT_EQ(byAddress, c.Stands ? login::Verdict::Banned : login::Verdict::NoAccount);
        auto [byAccount, accountErr] =
            login_db::decideAttempt(db(), limits, "198.51.100." + std::to_string(round), login, user.ID,
                               login::Verdict::Granted, now);
        ASSERT_FALSE(accountErr) << accountErr.Message;
        EXPECT_EQ(byAccount, c.Stands ? login::Verdict::Locked : login::Verdict::Granted);
    }
}

// Under a cool-off, unlock --all lifts the locks that stand, as the report lists them.
TEST_F(RuleOptions, UnlockAllTakesOnlyTheLocksThatStand) {
    settings_ = {{"QIRO_LOCK_COOLOFF", "15m"}};
    for (const auto &[login, minutesAgo] : {std::pair{"past", 20}, std::pair{"recent", 1}}) {
        login::User u = account(login);
        for (int i = 0; i < 3; ++i)
            ASSERT_FALSE(db().exec("INSERT INTO login_log (created_at, user_id, login, ip, "
                                   "succeeded) VALUES (NOW(6) - INTERVAL ? MINUTE, ?, ?, "
                                   "'192.0.2.1', 0)",
                                   {std::int64_t{minutesAgo}, u.ID, std::string_view(login)}));
    }
    auto r = admin({"unlock", "--all", "--yes"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "locked accounts:\n  recent (id 2)\n"
                     "unlocked \"recent\" (id 2): detached 3 failed attempts from the account\n");
}

// An IPv6 address is shown, listed and re-opened by the prefix its ban counts by; a
// trusted address is open whatever its count, and left out of the report.
TEST_F(RuleOptions, PrefixesAndTrustedAddresses) {
    settings_ = {{"QIRO_BAN_IPV6_PREFIX", "64"}, {"QIRO_TRUSTED_ADDRESSES", "198.51.100.0/24"}};
    for (int i = 0; i < 10; ++i) {
        std::string ip = "2001:db8:1:2::" + std::to_string(i + 1);
        ASSERT_FALSE(db().exec("INSERT INTO login_log (created_at, user_id, login, ip, succeeded, "
                               "ban_key) VALUES (NOW(6), NULL, 'x', ?, 0, '2001:db8:1:2::/64')",
                               {std::string_view(ip)}));
    }
    attempts(10, false, "198.51.100.7", nullptr, "x");
    auto prefixed = admin({"status", "2001:db8:1:2::ff"});
    ASSERT_EQ(prefixed.Status, 0) << prefixed.Err;
    EXPECT_EQ(prefixed.Out.substr(0, prefixed.Out.find("latest success: none")),
              "address: 2001:db8:1:2::ff\ncounted as: 2001:db8:1:2::/64\n"
              "failures since the latest success: 10\nthreshold: 10\nstate: banned\n");
    EXPECT_NE(prefixed.Out.find("failure  x\n"), std::string::npos) << prefixed.Out;
    auto trusted = admin({"status", "198.51.100.7"});
    EXPECT_EQ(trusted.Out.substr(0, trusted.Out.find("latest success: none")),
              "address: 198.51.100.7\nfailures since the latest success: 10\nthreshold: 10\n"
              "state: open (trusted address)\n");
    EXPECT_EQ(admin({"report"}).Out,
              "{\"banned_ips\":[\"2001:db8:1:2::/64\"],\"locked_users\":[]}\n");

    auto unbanned = admin({"unban", "2001:db8:1:2::ff"});
    EXPECT_EQ(unbanned.Out.rfind("unbanned 2001:db8:1:2::/64: appended a success row", 0), 0u)
        << unbanned.Out;
    EXPECT_NE(
        admin({"status", "2001:db8:1:2::1"}).Out.find("failures since the latest success: 0\n"),
        std::string::npos);
    // Without the option the same address is a key of its own again.
    settings_.clear();
    EXPECT_EQ(admin({"status", "2001:db8:1:2::1"}).Out.find("counted as"), std::string::npos);
}

// Trusted devices are listed from the log and revoked by detaching them from the account's
// rows; the service then judges a revoked device as one it never saw.
TEST_F(RuleOptions, TrustedDevicesAreListedAndRevoked) {
    settings_ = {{"QIRO_TRUSTED_DEVICES", "2"}};
    login::User alice = account("alice");
    const std::string older(16, '\x11'), newer(16, '\x22');
    const std::string olderHex(32, '1'), newerHex(32, '2');
    struct Row {
        int MinutesAgo;
        const char *Ip;
        bool Succeeded;
        const std::string *Device;
    };
    // The newer device's success, then two failures of its own and one without a device:
    // the account is locked (3 since its latest success), the newer device refused (2).
    const Row rows[] = {{30, "192.0.2.1", true, &older},
                        {20, "192.0.2.2", true, &newer},
                        {10, "192.0.2.2", false, &newer},
                        {9, "192.0.2.2", false, &newer},
                        {8, "203.0.113.9", false, nullptr}};
    for (const Row &r : rows) {
        store::Arg device = store::Null{};
        if (r.Device)
            device = std::string_view(*r.Device);
        ASSERT_FALSE(db().exec("INSERT INTO login_log (created_at, user_id, login, ip, succeeded, "
                               "device) VALUES (NOW(6) - INTERVAL ? MINUTE, ?, 'alice', ?, ?, ?)",
                               {std::int64_t{r.MinutesAgo}, alice.ID, std::string_view(r.Ip),
                                std::int64_t{r.Succeeded}, device}));
    }
    auto successAt = [&](const std::string &device) {
        store::Time at;
        EXPECT_FALSE(db().queryRow("SELECT MAX(created_at) FROM login_log WHERE device = ? AND "
                                   "succeeded = 1",
                                   {std::string_view(device)}, {&at}));
        return wordsOf(qiro::admin::shownTime(at));
    };
    auto listed = [&](const AdminRun &r) {
        std::vector<std::vector<std::string>> table;
        for (const std::string &line : linesOf(r.Out))
            table.push_back(wordsOf(line));
        return table;
    };
    auto row = [&](const std::string &hex, const std::string &device, const char *ip,
                   const char *failures, const char *state) {
        std::vector<std::string> words = successAt(device);
        words.insert(words.begin(), hex);
        for (const char *w : {ip, failures, state})
            words.push_back(w);
        return words;
    };
    const std::vector<std::vector<std::string>> both = {
        {"DEVICE", "LATEST", "SUCCESS", "ADDRESS", "FAILURES", "STATE"},
        row(newerHex, newer, "192.0.2.2", "2", "refused"),
        row(olderHex, older, "192.0.2.1", "0", "open")};
    auto devices = admin({"devices", "alice"});
    ASSERT_EQ(devices.Status, 0) << devices.Err;
    EXPECT_EQ(listed(devices), both) << devices.Out;
    EXPECT_EQ(admin({"devices", "--id", std::to_string(alice.ID)}).Out, devices.Out);
    auto status = admin({"status", "--login", "alice"});
    std::size_t section = status.Out.find("trusted devices:\n");
    ASSERT_NE(section, std::string::npos) << status.Out;
    EXPECT_EQ(status.Out.substr(section + 17), devices.Out);
    EXPECT_NE(status.Out.find("state: locked\n"), std::string::npos) << status.Out;

    // The older device gets past the lock until it is revoked.
    login::Thresholds limits;
    limits.TrustedDevices = 2;
    auto decide = [&](const std::string &device) {
        login::AttemptExtras extras;
        extras.Device = device;
        auto [v, err] = login_db::decideAttempt(
            db(), limits, "192.0.2.1", "alice", alice.ID, login::Verdict::WrongPassword,
            std::chrono::system_clock::now(), nullptr, nullptr, extras);
        EXPECT_FALSE(err) << err.Message;
        return v;
    };
    EXPECT_EQ(decide(older), login::Verdict::WrongPassword);
    EXPECT_EQ(decide(newer), login::Verdict::DeviceRefused);
    auto revoked = admin({"revoke-device", "alice", olderHex});
    ASSERT_EQ(revoked.Status, 0) << revoked.Err;
    EXPECT_EQ(revoked.Out,
              "revoked device " + olderHex + " of \"alice\" (id 1): detached 2 log rows from it\n");
    EXPECT_EQ(decide(older), login::Verdict::Locked);
    EXPECT_EQ(admin({"revoke-device", "alice", olderHex}).Out,
              "\"alice\" (id 1) has no trusted device " + olderHex + ": nothing changed\n");

    // Every device at once asks first; without a terminal that needs --yes.
    auto unasked = admin({"revoke-device", "alice", "--all"});
    EXPECT_EQ(unasked.Status, 2);
    const std::vector<std::vector<std::string>> left = {
        both[0], row(newerHex, newer, "192.0.2.2", "3", "refused")};
    EXPECT_EQ(listed(admin({"devices", "alice"})), left);
    auto all = admin({"revoke-device", "alice", "--all", "--yes"});
    ASSERT_EQ(all.Status, 0) << all.Err;
    EXPECT_EQ(linesOf(all.Out).back(),
              "revoked device " + newerHex + " of \"alice\" (id 1): detached 4 log rows from it");
    EXPECT_EQ(admin({"devices", "alice"}).Out, "no trusted devices\n");
    // What is left of the older device is the failure it made once revoked: no success.
    EXPECT_EQ(number("SELECT COUNT(1) FROM login_log WHERE device IS NOT NULL AND succeeded = 1"),
              0);
    EXPECT_EQ(number("SELECT COUNT(1) FROM device_state WHERE last_success_id > 0"), 0);
    EXPECT_EQ(decide(newer), login::Verdict::Locked);
    // A revoked device that logs in with the password is trusted again.
    login::AttemptExtras extras;
    extras.Device = newer;
    ASSERT_EQ(login_db::decideAttempt(db(), limits, "192.0.2.2", "alice", alice.ID,
                                 login::Verdict::Granted, std::chrono::system_clock::now(), nullptr,
                                 nullptr, extras)
                  .first,
              login::Verdict::Locked);
    ASSERT_EQ(admin({"unlock", "alice"}).Status, 0);
    ASSERT_EQ(login_db::decideAttempt(db(), limits, "192.0.2.2", "alice", alice.ID,
                                 login::Verdict::Granted, std::chrono::system_clock::now(), nullptr,
                                 nullptr, extras)
                  .first,
              login::Verdict::Granted);
    EXPECT_EQ(listed(admin({"devices", "alice"})).size(), 2u);

    // Without the option the list has no state column, and status no devices.
    settings_.clear();
    EXPECT_EQ(linesOf(admin({"devices", "alice"}).Out)[0].find("STATE"), std::string::npos);
    EXPECT_EQ(admin({"status", "--login", "alice"}).Out.find("trusted devices"), std::string::npos);
}

} // namespace
