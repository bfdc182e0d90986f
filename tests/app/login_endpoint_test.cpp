#include "app/login_endpoint.hpp"

#include "login/client_address.hpp"
#include "login_db/mariadb_attempt_log.hpp"
#include "login/password_hash.hpp"
#include "http/fields.hpp"
#include "store/fake_server.hpp"
#include "support/login_scenarios.hpp"
#include "support/test_db.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace qiro::login;
using qiro::testing::OK;
using namespace qiro::login_db;

using namespace qiro;
using namespace qiro::app;

namespace {

struct Account {
    const char *Login;
    const char *Password;
    const char *Salt;
};
const Account Accounts[] = {
    {"alice", "alice-pw", "s1"}, {"bob", "bob-pw", ""}, {"carol", "carol-pw", "x:y"}};

class LoginRules : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = std::make_unique<store::Db>(tdb_.config());
        addAccounts();
    }
    void TearDown() override {
        policy_.reset();
        log_.reset();
        db_.reset();
    }

    /// Provisions Accounts, with ids from 1, in the database of db.
    void addAccounts() {
        std::int64_t id = 1;
        for (const auto &a : Accounts) {
            ASSERT_FALSE(db_->exec("INSERT INTO users (id, login, password_hash, salt) VALUES "
                                   "(?, ?, ?, ?)",
                                   {id++, std::string_view(a.Login),
                                    std::string_view(calcPassHash(a.Password, a.Salt)),
                                    std::string_view(a.Salt)}));
        }
    }

    LoginAnswer attempt(const std::string &login, const std::string &password,
                        const std::string &forwardedFor = "", const std::string &cookie = "") {
        http::Request req;
        req.Method = "POST";
        req.Path = "/login";
        req.PeerHost = "192.0.2.7";
        req.PeerPort = 51712;
        req.headers().set("Content-Type", "application/x-www-form-urlencoded");
        if (!forwardedFor.empty())
            req.headers().set("X-Forwarded-For", forwardedFor);
        if (!cookie.empty())
            req.headers().set("Cookie", cookie);
        http::StringBodySource body("login=" + login + "&password=" + password);
        req.Body = &body;
        return policy().attemptLogin(req);
    }

    /// The policy of the test, kept from one attempt to the next as the service keeps its
    /// one, so that accounts read by one attempt are kept for the next; made anew when the
    /// database or the thresholds change.
    LoginEndpoint &policy() {
        if (!policy_ || policyDb_ != db_.get() || policyLimits_.IPBan != limits_.IPBan ||
            policyLimits_.UserLock != limits_.UserLock) {
            policy_.reset();
            log_ = std::make_unique<CountingLog>(*db_);
            policy_ = std::make_unique<LoginEndpoint>(*log_, limits_, devices_.get());
            policyDb_ = db_.get();
            policyLimits_ = limits_;
        }
        return *policy_;
    }

    /// Makes the policy anew with \p options in force, device cookies signed with "key"
    /// when they turn trusted devices on.
    void useOptions(const Thresholds &options) {
        limits_ = options;
        devices_ = options.TrustedDevices > 0 ? std::make_unique<DeviceCookies>("key") : nullptr;
        policy_.reset();
    }

    /// The attempt log of the policy, counting the account lookups made apart from an
    /// attempt's decision.
    class CountingLog : public AttemptLog {
      public:
        explicit CountingLog(store::Db &db) : inner_(db) {}
        store::Error findUserByLogin(const std::string &login, User &user) override {
            ++Lookups;
            return inner_.findUserByLogin(login, user);
        }
        store::Error findUserById(const std::optional<std::string> &id, User &user) override {
            return inner_.findUserById(id, user);
        }
        store::Error findLastLogin(std::int64_t id, std::optional<LoginRecord> &last) override {
            return inner_.findLastLogin(id, last);
        }
        std::pair<Verdict, store::Error>
        decideAttempt(const std::string &ip, const std::string &login,
                      std::optional<std::int64_t> userId, Verdict verdict, store::Time at,
                      const Thresholds &limits, const AttemptExtras &extras) override {
            return inner_.decideAttempt(ip, login, userId, verdict, at, limits, extras);
        }
        std::pair<Verdict, store::Error>
        decideKnownAttempt(const std::string &ip, const std::string &login, const User &known,
                           Verdict verdict, store::Time at, const Thresholds &limits,
                           const AttemptExtras &extras) override {
            return inner_.decideKnownAttempt(ip, login, known, verdict, at, limits, extras);
        }
        store::Error readReport(const Thresholds &limits, ReportLists &report) override {
            return inner_.readReport(limits, report);
        }
        store::Error ping() override { return inner_.ping(); }
        std::atomic<int> Lookups{0};

      private:
        MariaDbAttemptLog inner_;
    };
    int lookups() { return log_ ? log_->Lookups.load() : 0; }

    std::optional<User> currentUser(const std::optional<std::string> &userId) {
        MariaDbAttemptLog log(*db_);
        return getCurrentUser(log, userId);
    }

    /// The previous login the user page shows, or null.
    const LoginRecord *lastLogin(User &user) {
        MariaDbAttemptLog log(*db_);
        if (log.findLastLogin(user.ID, user.LastLogin))
            return nullptr;
        return user.LastLogin ? &*user.LastLogin : nullptr;
    }

    store::Error insertLog(std::int64_t id, std::int64_t userId, const std::string &ip,
                           bool succeeded, const std::string &login = "alice") {
        return db_->exec(
            "INSERT INTO login_log (id, created_at, user_id, login, ip, succeeded) VALUES "
            "(?, '2014-10-01 13:05:00.25', ?, ?, ?, ?)",
            {id, userId, std::string_view(login), std::string_view(ip), std::int64_t{succeeded}});
    }

    struct Row {
        std::int64_t Id;
        store::NullableInt UserId;
        std::string Login, Ip;
        std::int64_t Succeeded;
    };
    std::vector<Row> logRows() {
        std::vector<Row> out;
        store::Error err;
        auto rows = db_->query(
            "SELECT id, user_id, login, ip, succeeded FROM login_log WHERE id > ? ORDER BY id",
            {std::int64_t{0}}, err);
        EXPECT_FALSE(err) << err.Message;
        while (rows.next()) {
            Row r;
            EXPECT_FALSE(rows.scan({&r.Id, &r.UserId, &r.Login, &r.Ip, &r.Succeeded}));
            out.push_back(r);
        }
        EXPECT_FALSE(rows.err());
        return out;
    }

    qiro::testing::TestDatabase tdb_;
    std::unique_ptr<store::Db> db_;
    Thresholds limits_;
    std::unique_ptr<DeviceCookies> devices_;
    std::unique_ptr<CountingLog> log_;
    std::unique_ptr<LoginEndpoint> policy_;
    const store::Db *policyDb_ = nullptr;
    Thresholds policyLimits_;
};

TEST_F(LoginRules, Scenarios) {
    for (const auto &sc : qiro::testing::loginScenarios()) {
        SCOPED_TRACE(sc.Name);
        ASSERT_FALSE(db_->exec("DELETE FROM login_log"));
        limits_.UserLock = sc.LockThreshold;
        limits_.IPBan = sc.BanThreshold;
        int i = 0;
        for (const auto &step : sc.Steps) {
            SCOPED_TRACE("step " + std::to_string(i++));
            LoginAnswer r = attempt(step.Login, step.Password, step.ForwardedFor);
            EXPECT_EQ(r.Err, step.Expected) << r.Err.message();
            EXPECT_EQ(r.Account.has_value(), !step.Expected);
            if (r.Account) {
                EXPECT_EQ(r.Account->Login, step.Login);
            }
        }
        EXPECT_EQ(logRows().size(), sc.Steps.size()) << "one row per attempt";
    }
}

TEST_F(LoginRules, RowsCarryWhatWasPostedAndTheOutcome) {
    attempt("alice", "x");                     // wrong password, peer address
    attempt("nobody%20here", "x", "10.9.8.7"); // unknown login, forwarded address
    attempt("alice", "alice-pw", "10.9.8.7");  // success
    auto rows = logRows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[0].UserId.Valid);
    EXPECT_EQ(rows[0].UserId.Value, 1);
    EXPECT_EQ(rows[0].Ip, "192.0.2.7:51712");
    EXPECT_EQ(rows[0].Succeeded, 0);
    EXPECT_FALSE(rows[1].UserId.Valid) << "no account: user_id NULL";
    EXPECT_EQ(rows[1].Login, "nobody here");
    EXPECT_EQ(rows[1].Ip, "10.9.8.7");
    EXPECT_EQ(rows[2].Succeeded, 1);
    EXPECT_EQ(rows[2].Login, "alice");
}

TEST_F(LoginRules, HashComparisonIsExact) {
    std::string upper = calcPassHash("alice-pw", "s1");
    for (auto &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_FALSE(db_->exec("UPDATE users SET password_hash = ? WHERE login = 'alice'",
                           {std::string_view(upper)}));
    EXPECT_EQ(attempt("alice", "alice-pw").Err, ErrWrongPassword);
}

TEST_F(LoginRules, StoreDownFailsTheAttemptWithItsError) {
    store::Config dead = tdb_.config();
    dead.Port = "1"; // nothing listens there
    db_ = std::make_unique<store::Db>(dead);
    LoginAnswer r = attempt("alice", "alice-pw");
    EXPECT_TRUE(r.Err);
    EXPECT_NE(r.Err, ErrWrongPassword);
    EXPECT_NE(r.Err, ErrUserNotFound);
    EXPECT_FALSE(r.Account);

    auto [ips, ipErr] = bannedIPs(*db_, limits_);
    EXPECT_TRUE(ipErr) << "a report that could not be computed says so";
    auto [logins, loginErr] = lockedUsers(*db_, limits_);
    EXPECT_TRUE(loginErr);
}

// A database that takes every connection and drops it gets a bounded number of them from
// one login: the lookup's tries and the decision's, with no settling of a decision that
// was never sent. Before, the settle tried five more rounds of ten.
TEST_F(LoginRules, ADatabaseDroppingEveryConnectionGetsFewTriesFromOneLogin) {
    qiro::testing::DroppingServer server;
    store::Config dropping = tdb_.config();
    dropping.Host = "127.0.0.1";
    dropping.Port = server.port();
    db_ = std::make_unique<store::Db>(dropping);
    ::testing::internal::CaptureStderr();
    LoginAnswer r = attempt("alice", "alice-pw");
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.Err);
    EXPECT_FALSE(r.Account);
    EXPECT_LE(server.accepted(), 30);
    EXPECT_GE(server.accepted(), 10);
}

// A lookup that fails refuses the attempt and still records it, without an account: no
// id read before the failure may name an account (0 would pass for one in the report).
TEST_F(LoginRules, FailedLookupStillRecordsTheAttempt) {
    struct Case {
        const char *Name;
        std::vector<const char *> Breakage;
    };
    const Case cases[] = {
        {"the lookup statement fails", {"RENAME TABLE users TO users_gone"}},
        {"the row cannot be read",
         {"ALTER TABLE users MODIFY salt VARCHAR(255) NULL",
          "UPDATE users SET salt = NULL WHERE login = 'alice'"}},
    };
    // Each also after an earlier attempt of the name, whose account the policy kept: the
    // lookup made inside the next attempt's statement fails then.
    for (bool kept : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.Name) + (kept ? ", account kept" : ""));
            qiro::testing::TestDatabase fresh;
            db_ = std::make_unique<store::Db>(fresh.config());
            addAccounts();
            if (kept) {
                ASSERT_EQ(attempt("alice", "x", "10.7.7.6").Err, ErrWrongPassword);
                ASSERT_FALSE(db_->exec("DELETE FROM login_log"));
            }
            for (const char *sql : c.Breakage)
                ASSERT_FALSE(db_->exec(sql));
            LoginAnswer r = attempt("alice", "alice-pw", "10.7.7.7");
            EXPECT_TRUE(r.Err);
            EXPECT_EQ(r.Err.category(), store::storeCategory()) << r.Err.message();
            EXPECT_FALSE(r.Account);
            auto rows = logRows();
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_FALSE(rows[0].UserId.Valid);
            EXPECT_EQ(rows[0].Login, "alice");
            EXPECT_EQ(rows[0].Ip, "10.7.7.7");
            EXPECT_EQ(rows[0].Succeeded, 0);
            policy_.reset();
            log_.reset();
            db_.reset(); // before its database goes
        }
    }
}

// The account an attempt found is kept for the next attempt with the same name, which
// then makes no lookup of its own; whatever changed in users since decides that next
// attempt exactly as a fresh lookup would.
TEST_F(LoginRules, AKeptAccountIsReadAgainByTheNextAttempt) {
    const std::string newHash = calcPassHash("new-pw", "s1");
    struct Case {
        const char *Name;
        std::string Login;
        std::vector<std::string> Sql; // run between the two attempts
        std::string Password;         // of the second attempt
        std::error_code Expected;
        std::optional<std::int64_t> RowUser; // user_id of the second attempt's row
    };
    const Case cases[] = {
        {"nothing changed", "alice", {}, "alice-pw", qiro::testing::OK, 1},
        {"password changed: the old one",
         "alice",
         {"UPDATE users SET password_hash = '" + newHash + "' WHERE id = 1"},
         "alice-pw",
         ErrWrongPassword,
         1},
        {"password changed: the new one",
         "alice",
         {"UPDATE users SET password_hash = '" + newHash + "' WHERE id = 1"},
         "new-pw",
         OK,
         1},
        {"salt changed",
         "alice",
         {"UPDATE users SET salt = 's2' WHERE id = 1"},
         "alice-pw",
         ErrWrongPassword,
         1},
        {"account removed",
         "alice",
         {"DELETE FROM users WHERE id = 1"},
         "alice-pw",
         ErrUserNotFound,
         std::nullopt},
        {"account renamed",
         "alice",
         {"UPDATE users SET login = 'alicia' WHERE id = 1"},
         "alice-pw",
         ErrUserNotFound,
         std::nullopt},
        {"account given a new id",
         "alice",
         {"UPDATE users SET id = 7 WHERE id = 1"},
         "alice-pw",
         OK,
         7},
        {"an account made for a name that had none",
         "dave",
         {"INSERT INTO users (id, login, password_hash, salt) VALUES (4, 'dave', '" +
          calcPassHash("dave-pw", "") + "', '')"},
         "dave-pw",
         OK,
         4},
        {"still no account", "dave", {}, "dave-pw", ErrUserNotFound, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_FALSE(db_->exec("DELETE FROM users"));
        ASSERT_FALSE(db_->exec("DELETE FROM login_log"));
        addAccounts();
        policy_.reset(); // nothing kept from the case before
        attempt(c.Login, "x", "10.1.1.1");
        int before = lookups();
        for (const std::string &sql : c.Sql)
            ASSERT_FALSE(db_->exec(sql)) << sql;
        LoginAnswer r = attempt(c.Login, c.Password, "10.1.1.2");
        EXPECT_EQ(r.Err, c.Expected) << r.Err.message();
        // An account found is kept; a name that found none is looked up again.
        if (c.Sql.empty()) {
            EXPECT_EQ(lookups(), before + (c.RowUser ? 0 : 1));
        }
        if (r.Account) {
            ASSERT_TRUE(c.RowUser);
            EXPECT_EQ(r.Account->ID, *c.RowUser);
        }
        auto rows = logRows();
        ASSERT_EQ(rows.size(), 2u) << "one row per attempt";
        EXPECT_EQ(rows[1].UserId.Valid, c.RowUser.has_value());
        if (c.RowUser) {
            EXPECT_EQ(rows[1].UserId.Value, *c.RowUser);
        }
        EXPECT_EQ(rows[1].Succeeded, c.Expected ? 0 : 1);
    }
}

TEST_F(LoginRules, ConcurrentAttemptsEachWriteOneRow) {
    limits_.IPBan = 1000;
    limits_.UserLock = 1000;
    policy(); // made here: the threads share the one policy and its kept accounts
    std::vector<std::thread> threads;
    for (int i = 0; i < 50; ++i)
        threads.emplace_back([this, i] { attempt(i % 2 ? "alice" : "nobody", "x"); });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(logRows().size(), 50u);
}

TEST_F(LoginRules, CurrentUser) {
    auto alice = currentUser(std::string("1"));
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->Login, "alice");
    EXPECT_EQ(alice->PasswordHash, calcPassHash("alice-pw", "s1"));
    EXPECT_FALSE(alice->LastLogin);
    EXPECT_FALSE(currentUser(std::nullopt));
    EXPECT_FALSE(currentUser(std::string("999")));
    EXPECT_FALSE(currentUser(std::string("not a number")));
}

TEST_F(LoginRules, LastLoginIsTheOlderOfTheTwoNewestSuccesses) {
    for (auto [id, ok] : std::vector<std::pair<int, bool>>{
             {3, false}, {5, true}, {7, false}, {9, true}, {11, false}, {12, true}, {13, false}})
        ASSERT_FALSE(insertLog(id, 1, "ip-" + std::to_string(id), ok));
    ASSERT_FALSE(insertLog(14, 2, "bob-only", true, "bob"));

    auto alice = currentUser(std::string("1"));
    ASSERT_TRUE(alice);
    const LoginRecord *last = lastLogin(*alice);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last, &*alice->LastLogin);
    EXPECT_EQ(last->IP, "ip-9");
    std::time_t t = std::chrono::system_clock::to_time_t(last->CreatedAt);
    std::tm tm{};
    localtime_r(&t, &tm);
    EXPECT_EQ(tm.tm_hour, 13);
    EXPECT_EQ(tm.tm_min, 5);

    auto bob = currentUser(std::string("2"));
    ASSERT_TRUE(bob);
    ASSERT_NE(lastLogin(*bob), nullptr) << "a single success is the last login";
    EXPECT_EQ(bob->LastLogin->IP, "bob-only");

    auto carol = currentUser(std::string("3"));
    ASSERT_TRUE(carol);
    EXPECT_EQ(lastLogin(*carol), nullptr);
    EXPECT_FALSE(carol->LastLogin);
}

TEST_F(LoginRules, ReportListsWhatTheTestsRefuse) {
    std::int64_t id = 1;
    auto add = [&](int n, std::int64_t user, const std::string &ip, bool ok) {
        for (int i = 0; i < n; ++i) {
            store::Error err = insertLog(id++, user, ip, ok, user == 1 ? "alice" : "bob");
            ASSERT_FALSE(err) << err.Message;
        }
    };
    add(10, 1, "a-never-succeeded", false); // phase 1
    add(9, 2, "b-nine", false);             // below the threshold
    add(1, 2, "c-success-then-ten", true);
    add(10, 2, "c-success-then-ten", false); // phase 2
    add(1, 2, "d-reopened", false);
    add(1, 2, "d-reopened", true);
    // Unknown logins count for the address but never lock an account.
    for (int i = 0; i < 5; ++i)
        ASSERT_FALSE(db_->exec("INSERT INTO login_log (created_at, user_id, login, ip, succeeded) "
                               "VALUES (NOW(), NULL, 'ghost', 'e-ghost', 0)"));

    auto [ips, ipErr] = bannedIPs(*db_, limits_);
    EXPECT_FALSE(ipErr) << ipErr.Message;
    EXPECT_EQ(ips, (std::vector<std::string>{"a-never-succeeded", "c-success-then-ten"}));

    // alice: 10 failures, never a success (phase 1). bob: success at "d-reopened" is his
    // latest, then nothing: open.
    auto [logins, loginErr] = lockedUsers(*db_, limits_);
    EXPECT_FALSE(loginErr) << loginErr.Message;
    EXPECT_EQ(logins, (std::vector<std::string>{"alice"}));

    id = 100;
    add(3, 2, "f-later", false); // bob now has 3 failures after his latest success
    std::tie(logins, loginErr) = lockedUsers(*db_, limits_);
    EXPECT_EQ(logins, (std::vector<std::string>{"alice", "bob"}));

    limits_.UserLock = 4;
    limits_.IPBan = 11;
    std::tie(logins, loginErr) = lockedUsers(*db_, limits_);
    EXPECT_EQ(logins, (std::vector<std::string>{"alice"}));
    std::tie(ips, ipErr) = bannedIPs(*db_, limits_);
    EXPECT_TRUE(ips.empty());
}

TEST_F(LoginRules, EmptyLogGivesEmptyLists) {
    auto [ips, ipErr] = bannedIPs(*db_, limits_);
    auto [logins, loginErr] = lockedUsers(*db_, limits_);
    EXPECT_FALSE(ipErr);
    EXPECT_FALSE(loginErr);
    EXPECT_TRUE(ips.empty());
    EXPECT_TRUE(logins.empty());
}

} // namespace

namespace {

// The device cookie of a Set-Cookie value, as a browser sends it back.
std::string cookieOf(const std::string &setCookie) {
    return setCookie.substr(0, setCookie.find(';'));
}

} // namespace

// An attack from 40 addresses locks alice; with trusted devices on, her browser that
// logged in before still gets in with her password, and nothing else does: no cookie, a
// forged one, or another account's. Her own device is refused too after its allowance.
TEST_F(LoginRules, AnAttackLocksEveryoneButTheOwnersDevice) {
    auto attack = [&](const std::string &tag) {
        std::vector<std::thread> threads;
        for (int a = 0; a < 40; ++a)
            threads.emplace_back([&, a] {
                for (int i = 0; i < 3; ++i)
                    attempt("alice", "guess", "203.0.113." + std::to_string(a) + tag);
            });
        for (auto &t : threads)
            t.join();
    };
    // Without the options: locked, and no cookie is ever set.
    LoginAnswer first = attempt("alice", "alice-pw", "192.0.2.1");
    ASSERT_FALSE(first.Err);
    EXPECT_TRUE(first.DeviceCookie.empty());
    attack("");
    EXPECT_EQ(attempt("alice", "alice-pw", "192.0.2.1").Err, ErrLockedUser);

    Thresholds options = limits_;
    options.TrustedDevices = 3;
    useOptions(options);
    ASSERT_FALSE(db_->exec("DELETE FROM login_log"));
    LoginAnswer home = attempt("alice", "alice-pw", "192.0.2.1");
    ASSERT_FALSE(home.Err);
    ASSERT_FALSE(home.DeviceCookie.empty());
    EXPECT_NE(home.DeviceCookie.find("; HttpOnly"), std::string::npos) << home.DeviceCookie;
    EXPECT_NE(home.DeviceCookie.find("; SameSite=Lax"), std::string::npos) << home.DeviceCookie;
    std::string cookie = cookieOf(home.DeviceCookie);
    LoginAnswer bobs = attempt("bob", "bob-pw", "192.0.2.2");
    ASSERT_FALSE(bobs.DeviceCookie.empty());
    attack(".");
    EXPECT_EQ(attempt("alice", "alice-pw", "192.0.2.3").Err, ErrLockedUser);
    std::string forged = cookie;
    forged[forged.size() - 3] = forged[forged.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_EQ(attempt("alice", "alice-pw", "192.0.2.3", forged).Err, ErrLockedUser);
    EXPECT_EQ(attempt("alice", "alice-pw", "192.0.2.3", cookieOf(bobs.DeviceCookie)).Err,
              ErrLockedUser);
    LoginAnswer back = attempt("alice", "alice-pw", "192.0.2.3", cookie);
    EXPECT_FALSE(back.Err) << back.Err.message();
    ASSERT_TRUE(back.Account);
    EXPECT_FALSE(back.DeviceCookie.empty()) << "each success renews the cookie";
    // Three wrong passwords from her own device, then it is refused as well.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(attempt("alice", "typo", "192.0.2.3", cookie).Err, ErrWrongPassword);
    LoginAnswer refused = attempt("alice", "alice-pw", "192.0.2.3", cookie);
    EXPECT_EQ(refused.Err, ErrLockedUser);
    EXPECT_TRUE(refused.ByDevice);
}

// Trusted addresses are never banned (their accounts still lock); IPv6 addresses of one
// prefix are banned as one, and the report names the prefix.
TEST_F(LoginRules, TrustedAddressesAndIPv6Prefixes) {
    Thresholds options = limits_;
    std::string bad;
    ASSERT_TRUE(parseAddressList("10.0.0.0/8", options.TrustedAddresses, bad));
    options.BanIPv6Prefix = 64;
    useOptions(options);
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(attempt("nobody", "x", "10.1.2.3").Err, ErrUserNotFound);
    EXPECT_EQ(attempt("carol", "wrong", "10.1.2.3").Err, ErrWrongPassword);
    for (int i = 0; i < 2; ++i)
        attempt("carol", "wrong", "10.1.2.3");
    EXPECT_EQ(attempt("carol", "carol-pw", "10.1.2.3").Err, ErrLockedUser);
    // 25 addresses of one /64, a few guesses each: banned as one after ten.
    int refused = 0;
    for (int a = 0; a < 25; ++a)
        if (attempt("nobody", "x", "2001:db8:1:2::" + std::to_string(a + 1)).Err == ErrBannedIP)
            ++refused;
    EXPECT_EQ(refused, 15);
    EXPECT_EQ(attempt("bob", "bob-pw", "2001:db8:1:2:ffff::9").Err, ErrBannedIP);
    EXPECT_FALSE(attempt("bob", "bob-pw", "2001:db8:1:3::1").Err);
    ReportLists report;
    ASSERT_FALSE(log_->readReport(limits_, report));
    EXPECT_EQ(report.BannedIPs, std::vector<std::string>{"2001:db8:1:2::/64"});
    // The rows keep the whole address.
    int whole = 0;
    for (const Row &r : logRows())
        whole += r.Ip == "2001:db8:1:2::1";
    EXPECT_EQ(whole, 1);
}
