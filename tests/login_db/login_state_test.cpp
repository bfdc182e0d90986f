#include "login_db/login_state.hpp"

#include "login_db/mariadb_attempt_log.hpp"

#include "support/test_db.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace qiro;
using namespace qiro::login_db;
using namespace qiro::login;

namespace {

class LoginState : public ::testing::Test {
  protected:
    void SetUp() override { db_ = std::make_unique<store::Db>(tdb_.config()); }
    void TearDown() override { db_.reset(); }

    Verdict decide(const std::string &ip, std::optional<std::int64_t> user, Verdict v) {
        auto [outcome, err] =
            decideAttempt(*db_, limits_, ip, "alice", user, v, std::chrono::system_clock::now());
        EXPECT_FALSE(err) << err.Message;
        return outcome;
    }

    std::int64_t count(const char *sql) {
        std::int64_t n = -1;
        EXPECT_FALSE(db_->queryRow(sql, {}, {&n}));
        return n;
    }

    qiro::testing::TestDatabase tdb_;
    std::unique_ptr<store::Db> db_;
    Thresholds limits_;
};

// Each change an operator makes to the log from outside decides the very next attempt.
TEST_F(LoginState, TheNextAttemptSeesChangesMadeToTheLog) {
    struct Case {
        const char *Name;
        std::vector<const char *> Sql;
        Verdict Next;
    };
    // Before each case the account has 3 failures (locked) at a fresh address.
    const Case cases[] = {
        {"nothing changed", {}, Verdict::Locked},
        {"a success inserted",
         {"INSERT INTO login_log (created_at, user_id, login, ip, succeeded) VALUES (NOW(6), 1, "
          "'alice', 'admin', 1)"},
         Verdict::Granted},
        {"the newest failure deleted",
         {"DELETE FROM login_log WHERE user_id = 1 ORDER BY id DESC LIMIT 1"},
         Verdict::Granted},
        {"an older failure deleted",
         {"DELETE FROM login_log WHERE user_id = 1 ORDER BY id LIMIT 1"},
         Verdict::Granted},
        {"failures detached", {"UPDATE login_log SET user_id = NULL"}, Verdict::Granted},
        {"truncated", {"TRUNCATE login_log"}, Verdict::Granted},
        {"the state rows lost",
         {"DELETE FROM user_state", "DELETE FROM ip_state"},
         Verdict::Locked},
        {"truncated, then reloaded from a copy",
         {"CREATE TABLE copy AS SELECT * FROM login_log", "TRUNCATE login_log",
          "INSERT INTO login_log SELECT * FROM copy", "DROP TABLE copy"},
         Verdict::Locked},
        {"reloaded without the triggers",
         {"CREATE TABLE copy AS SELECT * FROM login_log", "DROP TRIGGER login_log_state_insert",
          "DELETE FROM login_log", "INSERT INTO login_log SELECT * FROM copy WHERE id % 2 = 1",
          "DROP TABLE copy"},
         Verdict::Granted},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        installState(*db_); // the triggers come back after the case that drops one
        ASSERT_FALSE(db_->exec("DELETE FROM login_log"));
        std::string ip = "192.0.2." + std::to_string(++round);
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(decide(ip, 1, Verdict::WrongPassword), Verdict::WrongPassword);
        for (const char *sql : c.Sql)
            ASSERT_FALSE(db_->exec(sql)) << sql;
        EXPECT_EQ(decide(ip + "-next", 1, Verdict::Granted), c.Next);
    }
}

// Attempts on one address or account are decided one after another, whichever of the
// pool's connections they run on, so a burst checks exactly as many passwords as the
// threshold allows (100 threads over 32 connections: many wait for one, too); the same
// when each statement reads the account again, under its shared lock, and when every
// address and the account already have their state rows (the short way decides them).
TEST_F(LoginState, BurstsCheckNoMoreThanTheThreshold) {
    struct Case {
        const char *Name;
        bool SameAddress;
        std::optional<std::int64_t> User;
        Verdict Refused;
        int Allowed;
        bool Known; // the account was read by an earlier attempt: looked up again inside
        bool Seen;  // every address and the account had an attempt before
    };
    const Case cases[] = {
        {"one account from many addresses", false, 1, Verdict::Locked, 3, false, false},
        {"one address, unknown logins", true, std::nullopt, Verdict::Banned, 10, false, false},
        {"one account, read before", false, 1, Verdict::Locked, 3, true, false},
        {"one account from addresses seen before", false, 1, Verdict::Locked, 3, false, true},
        {"one account read before, addresses seen before", false, 1, Verdict::Locked, 3, true,
         true},
    };
    User x{1, "x", "hash", "salt", std::nullopt};
    ASSERT_FALSE(db_->exec("INSERT INTO users (id, login, password_hash, salt) VALUES (1, 'x', "
                           "'hash', 'salt')"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_FALSE(db_->exec("DELETE FROM login_log"));
        if (c.Seen) {
            for (int i = 0; i < 100; ++i)
                ASSERT_EQ(
                    decide("203.0.113." + std::to_string(i), std::nullopt, Verdict::NoAccount),
                    Verdict::NoAccount);
            ASSERT_EQ(decide("198.51.100.1", 1, Verdict::Granted), Verdict::Granted);
        }
        std::int64_t before = count("SELECT COUNT(1) FROM login_log");
        KnownAccount known{accountFingerprint(x)};
        std::atomic<int> wrong{0}, refused{0}, failed{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 100; ++i) {
            threads.emplace_back([&, i] {
                while (!go.load())
                    std::this_thread::yield();
                std::string ip = c.SameAddress ? "203.0.113.1" : "203.0.113." + std::to_string(i);
                Verdict v = c.User ? Verdict::WrongPassword : Verdict::NoAccount;
                auto [o, e] = decideAttempt(*db_, limits_, ip, c.User ? "x" : "nobody", c.User, v,
                                            std::chrono::system_clock::now(), nullptr,
                                            c.Known ? &known : nullptr);
                if (e)
                    ++failed;
                else if (o == v)
                    ++wrong;
                else if (o == c.Refused)
                    ++refused;
            });
        }
        go = true;
        for (auto &t : threads)
            t.join();
        EXPECT_EQ(failed.load(), 0);
        EXPECT_EQ(wrong.load(), c.Allowed);
        EXPECT_EQ(refused.load(), 100 - c.Allowed);
        EXPECT_EQ(count("SELECT COUNT(1) FROM login_log"), before + 100);
    }
}

// An attempt decided for an account read before is decided only while the account's
// lookup answers the same; otherwise nothing is written, on either way of deciding.
TEST_F(LoginState, AnAttemptForAChangedAccountDecidesNothing) {
    User alice{1, "alice", "hash", "salt", std::nullopt};
    ASSERT_FALSE(db_->exec("INSERT INTO users (id, login, password_hash, salt) VALUES (1, "
                           "'alice', 'hash', 'salt')"));
    User renamed = alice, rehashed = alice, resalted = alice, renumbered = alice;
    renamed.Login = "Alice";
    rehashed.PasswordHash = "other";
    resalted.Salt = "other";
    renumbered.ID = 2;
    struct Case {
        const char *Name;
        std::string Login;
        User Known;
        Verdict Outcome;
    };
    const Case cases[] = {
        {"unchanged", "alice", alice, Verdict::WrongPassword},
        {"case of the login changed", "alice", renamed, Verdict::AccountChanged},
        {"password hash changed", "alice", rehashed, Verdict::AccountChanged},
        {"salt changed", "alice", resalted, Verdict::AccountChanged},
        {"another id", "alice", renumbered, Verdict::AccountChanged},
        {"none where there was one", "nobody", alice, Verdict::AccountChanged},
    };
    for (bool seenBanned : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.Name) + (seenBanned ? ", address seen banned" : ""));
            KnownAccount known{accountFingerprint(c.Known)};
            BannedAddresses banned;
            if (seenBanned)
                banned.add("192.0.2.9");
            std::int64_t before = count("SELECT COUNT(1) FROM login_log");
            Verdict v = Verdict::WrongPassword;
            auto [o, e] = decideAttempt(*db_, limits_, "192.0.2.9", c.Login, c.Known.ID, v,
                                        std::chrono::system_clock::now(), &banned, &known);
            ASSERT_FALSE(e) << e.Message;
            EXPECT_EQ(o, c.Outcome);
            EXPECT_EQ(count("SELECT COUNT(1) FROM login_log"),
                      before + (c.Outcome != Verdict::AccountChanged));
        }
        ASSERT_FALSE(db_->exec("DELETE FROM login_log"));
    }
}

// An attempt whose answer was lost is settled by its row: found as it was written, or,
// when it left none, decided now by the rules with the verdict it was sent with, once (or
// recorded as refused when its account is no longer the one its verdict was computed
// from); an attempt still running is waited for, so that it is never decided twice.
TEST_F(LoginState, ALostAnswerIsSettledByTheAttemptsRow) {
    auto rows = [&](const std::string &ip) {
        std::int64_t n = -1;
        EXPECT_FALSE(db_->queryRow("SELECT COUNT(1) FROM login_log WHERE ip = ?",
                                   {std::string_view(ip)}, {&n}));
        return n;
    };
    auto settle = [&](const std::string &ip, std::optional<std::int64_t> user, store::Time at,
                      Verdict verdict = Verdict::Granted, const KnownAccount *known = nullptr) {
        auto [s, e] = settleAttempt(*db_, limits_, ip, "alice", user, verdict, at, known);
        EXPECT_FALSE(e) << e.Message;
        return s;
    };
    auto is = [](SettleResult r, Settled how, Verdict outcome = Verdict::DecisionFailed) {
        return r.How == how && (how != Settled::Decided || r.Outcome == outcome);
    };
    ASSERT_FALSE(db_->exec("DELETE FROM login_log"));

    store::Time at = std::chrono::system_clock::now();
    auto [granted, err] =
        decideAttempt(*db_, limits_, "198.51.100.1", "alice", 1, Verdict::Granted, at);
    ASSERT_FALSE(err) << err.Message;
    ASSERT_EQ(granted, Verdict::Granted);
    EXPECT_TRUE(is(settle("198.51.100.1", 1, at), Settled::Succeeded));
    EXPECT_EQ(rows("198.51.100.1"), 1);

    // Never carried out: decided now, recorded and counted, and only once (the failures on
    // accounts of their own, so that account 1 is not locked for the part below).
    struct Case {
        const char *Ip;
        std::optional<std::int64_t> User;
        Verdict Sent;
        Settled First;
        Verdict Outcome;
        Settled Again;
        std::int64_t Succeeded;
    };
    const Case cases[] = {
        {"198.51.100.2", 1, Verdict::Granted, Settled::Decided, Verdict::Granted,
         Settled::Succeeded, 1},
        {"198.51.100.3", 2, Verdict::WrongPassword, Settled::Decided, Verdict::WrongPassword,
         Settled::Refused, 0},
        {"198.51.100.5", std::nullopt, Verdict::NoAccount, Settled::Decided, Verdict::NoAccount,
         Settled::Refused, 0},
        // Its lookup had failed: refused, as it would have been.
        {"198.51.100.6", 3, Verdict::LookupFailed, Settled::Written, Verdict::DecisionFailed,
         Settled::Refused, 0},
    };
    at = std::chrono::system_clock::now();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Ip);
        EXPECT_TRUE(is(settle(c.Ip, c.User, at, c.Sent), c.First, c.Outcome));
        EXPECT_TRUE(is(settle(c.Ip, c.User, at, c.Sent), c.Again));
        EXPECT_EQ(rows(c.Ip), 1);
        std::string sql = "SELECT COUNT(1) FROM login_log WHERE ip = '" + std::string(c.Ip) +
                          "' AND succeeded = 1";
        EXPECT_EQ(count(sql.c_str()), c.Succeeded);
    }
    // Decided by the rules, not granted on the verdict alone: account 7 has three failures.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(decideAttempt(*db_, limits_, "198.51.100.7", "alice", 7, Verdict::WrongPassword,
                                std::chrono::system_clock::now())
                      .first,
                  Verdict::WrongPassword);
    at = std::chrono::system_clock::now();
    EXPECT_TRUE(is(settle("198.51.100.8", 7, at), Settled::Decided, Verdict::Locked));
    // Sent for an account that is no longer there (no users row holds "alice"): refused.
    KnownAccount gone{std::string(64, 'a')};
    EXPECT_TRUE(is(settle("198.51.100.9", 4, at, Verdict::Granted, &gone), Settled::Written));
    EXPECT_EQ(count("SELECT COUNT(1) FROM login_log WHERE ip = '198.51.100.9' AND succeeded = 0 "
                    "AND user_id = 4"),
              1);
    auto [check, checkErr] = checkState(*db_);
    ASSERT_FALSE(checkErr) << checkErr.Message;
    EXPECT_EQ(check.AddressesWrong + check.AccountsWrong, 0);

    // Still running when the answer is given up: the attempt waits for the address row a
    // transaction here holds, and the settle behind it.
    const std::string ip = "198.51.100.4";
    ASSERT_EQ(decideAttempt(*db_, limits_, ip, "alice", 1, Verdict::WrongPassword,
                            std::chrono::system_clock::now())
                  .first,
              Verdict::WrongPassword);
    at = std::chrono::system_clock::now();
    Verdict running = Verdict::LookupFailed;
    SettleResult settled;
    std::thread attempt, settler;
    auto waiting = [&](std::int64_t n) {
        for (int i = 0; i < 500; ++i) {
            // Both wait in their first statement, for the row the transaction holds: the
            // attempt in its locking read, the settle in its insert.
            if (count("SELECT COUNT(1) FROM information_schema.PROCESSLIST WHERE DB = "
                      "DATABASE() AND (INFO LIKE 'INSERT INTO ip_state%' OR INFO LIKE "
                      "'SELECT s.failures%')") >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    store::Error held = db_->transaction([&](store::Pinned &tx) -> store::Error {
        std::int64_t failures = -1;
        if (store::Error e = tx.queryRow("SELECT failures FROM ip_state WHERE ip_hash = "
                                         "UNHEX(SHA2(?, 256)) FOR UPDATE",
                                         {std::string_view(ip)}, {&failures}))
            return e;
        attempt = std::thread([&] {
            running = decideAttempt(*db_, limits_, ip, "alice", 1, Verdict::Granted, at).first;
        });
        EXPECT_TRUE(waiting(1));
        settler = std::thread([&] { settled = settle(ip, 1, at); });
        EXPECT_TRUE(waiting(2));
        return {};
    });
    attempt.join();
    settler.join();
    ASSERT_FALSE(held) << held.Message;
    EXPECT_EQ(running, Verdict::Granted);
    EXPECT_TRUE(is(settled, Settled::Succeeded));
    EXPECT_EQ(rows(ip), 2);
}

// An address seen banned is decided the way that adds its failure to the committed row
// without holding it: it gives up, writing nothing, wherever the ban no longer stands or a
// state row is missing or out of step, and where it records, both counts stay exact.
TEST_F(LoginState, TheBannedWayRecordsOnlyWhereTheBanStands) {
    const std::string ip = "203.0.113.77";
    auto banAndLockOne = [&] {
        ASSERT_FALSE(db_->exec("DELETE FROM login_log"));
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(decide(ip, std::nullopt, Verdict::NoAccount), Verdict::NoAccount);
        ASSERT_EQ(decide("198.51.100.9", 1, Verdict::WrongPassword), Verdict::WrongPassword);
    };
    auto banned = [&](std::optional<std::int64_t> user, Verdict v) {
        std::int64_t outcome = 0;
        store::Arg account = store::Null{};
        if (user)
            account = *user;
        EXPECT_FALSE(db_->modifyRow(
            "SELECT qiro_attempt_banned(?, NULL, 'alice', ?, ?, NOW(6), 10, 3, 0, 0, "
            "NULL, NULL, 0)",
            {std::string_view(ip), account, static_cast<std::int64_t>(v)}, {&outcome}));
        return outcome;
    };
    struct Case {
        const char *Name;
        std::vector<const char *> Sql;
        std::optional<std::int64_t> User;
        Verdict Given;
        std::int64_t Outcome;
    };
    const Case cases[] = {
        {"banned, a known account", {}, 1, Verdict::WrongPassword, 1},
        {"banned, no account", {}, std::nullopt, Verdict::NoAccount, 1},
        {"banned, the lookup failed", {}, 1, Verdict::LookupFailed, -1},
        {"banned, an account without a state row", {}, 2, Verdict::WrongPassword, -1},
        {"a success of the address inserted",
         {"INSERT INTO login_log (created_at, user_id, login, ip, succeeded) VALUES (NOW(6), "
          "NULL, 'x', '203.0.113.77', 1)"},
         1,
         Verdict::Granted,
         -1},
        {"the address's state row lost", {"DELETE FROM ip_state"}, 1, Verdict::Granted, -1},
        {"the account's state row out of step",
         {"UPDATE user_state SET last_id = last_id + 1000"},
         1,
         Verdict::Granted,
         -1},
        {"truncated", {"TRUNCATE login_log"}, 1, Verdict::Granted, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        banAndLockOne();
        for (const char *sql : c.Sql)
            ASSERT_FALSE(db_->exec(sql)) << sql;
        std::int64_t before = count("SELECT COUNT(1) FROM login_log");
        EXPECT_EQ(banned(c.User, c.Given), c.Outcome);
        EXPECT_EQ(count("SELECT COUNT(1) FROM login_log"), before + (c.Outcome == 1));
        if (c.Outcome == 1) {
            auto [check, err] = checkState(*db_);
            ASSERT_FALSE(err) << err.Message;
            EXPECT_EQ(check.AddressesWrong + check.AccountsWrong, 0);
        }
    }

    // Through decideAttempt: 100 attempts at once from the banned address on one account
    // are all refused as banned and all count for the account, which is then locked; a
    // success inserted for the address lifts the ban at the very next attempt.
    banAndLockOne();
    BannedAddresses seen;
    auto attempt = [&](const std::string &from, Verdict v, std::optional<std::int64_t> user = 1) {
        auto [o, e] = decideAttempt(*db_, limits_, from, "alice", user, v,
                                    std::chrono::system_clock::now(), &seen);
        EXPECT_FALSE(e) << e.Message;
        return o;
    };
    ASSERT_EQ(attempt(ip, Verdict::Granted), Verdict::Banned);
    EXPECT_TRUE(seen.contains(ip));
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 100; ++i)
        threads.emplace_back([&] { refused += attempt(ip, Verdict::Granted) == Verdict::Banned; });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(refused.load(), 100);
    EXPECT_EQ(count("SELECT failures FROM ip_state WHERE ip = '203.0.113.77'"), 111);
    EXPECT_EQ(count("SELECT failures FROM user_state WHERE user_id = 1"), 102);
    auto [check, err] = checkState(*db_);
    ASSERT_FALSE(err) << err.Message;
    EXPECT_EQ(check.AddressesWrong + check.AccountsWrong, 0);
    EXPECT_EQ(attempt("198.51.100.10", Verdict::Granted), Verdict::Locked);
    ASSERT_FALSE(db_->exec("INSERT INTO login_log (created_at, user_id, login, ip, succeeded) "
                           "VALUES (NOW(6), 2, 'bob', '203.0.113.77', 1)"));
    EXPECT_EQ(attempt(ip, Verdict::NoAccount, std::nullopt), Verdict::NoAccount);
    EXPECT_FALSE(seen.contains(ip));
}

// A database holding an older version of the derived part gets the one built in, and a
// routine found missing while settling is installed then.
TEST_F(LoginState, AnOlderVersionIsReplaced) {
    ASSERT_GT(builtInStateVersion(), 1);
    for (const char *sql : {"CREATE OR REPLACE FUNCTION qiro_state_version() RETURNS INT "
                            "DETERMINISTIC NO SQL RETURN 1",
                            "DROP FUNCTION qiro_settle"})
        ASSERT_FALSE(db_->exec(sql)) << sql;
    ASSERT_FALSE(ensureCurrentState(*db_));
    EXPECT_EQ(count("SELECT qiro_state_version()"), builtInStateVersion());
    EXPECT_EQ(count("SELECT COUNT(1) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = "
                    "DATABASE() AND ROUTINE_NAME = 'qiro_settle'"),
              1);

    ASSERT_FALSE(db_->exec("DROP FUNCTION qiro_settle"));
    auto [settled, err] = settleAttempt(*db_, limits_, "192.0.2.50", "alice", 1,
                                        Verdict::WrongPassword, std::chrono::system_clock::now());
    ASSERT_FALSE(err) << err.Message;
    EXPECT_EQ(settled.How, Settled::Decided);
    EXPECT_EQ(settled.Outcome, Verdict::WrongPassword);
}

// A database without the derived state (made from the two tables alone) gets it at the
// first attempt, built from the log that is already there.
TEST_F(LoginState, IsInstalledWhereItIsMissing) {
    for (const char *sql :
         {"DROP FUNCTION qiro_attempt", "DROP TABLE ip_state", "DROP TABLE user_state",
          "DROP TRIGGER login_log_state_insert",
          "INSERT INTO login_log (created_at, user_id, login, ip, succeeded) VALUES (NOW(6), 1, "
          "'alice', 'a', 0), (NOW(6), 1, 'alice', 'b', 0), (NOW(6), 1, 'alice', 'c', 0)"})
        ASSERT_FALSE(db_->exec(sql)) << sql;
    EXPECT_EQ(decide("d", 1, Verdict::Granted), Verdict::Locked);
    EXPECT_EQ(count("SELECT failures FROM user_state WHERE user_id = 1"), 4);
    auto [check, err] = checkState(*db_);
    ASSERT_FALSE(err) << err.Message;
    EXPECT_EQ(check.AccountsWrong + check.AddressesWrong, 0);
}

// The check finds a state row that does not match the log, and a rebuild mends it.
TEST_F(LoginState, CheckFindsWhatARebuildMends) {
    for (int i = 0; i < 4; ++i)
        decide("192.0.2.1", 1, Verdict::WrongPassword);
    ASSERT_FALSE(db_->exec("UPDATE user_state SET failures = 0"));
    auto [check, err] = checkState(*db_);
    ASSERT_FALSE(err) << err.Message;
    EXPECT_EQ(check.AccountRows, 1);
    EXPECT_EQ(check.AccountsWrong, 1);
    EXPECT_EQ(check.AddressesWrong, 0);
    ASSERT_FALSE(rebuildState(*db_));
    std::tie(check, err) = checkState(*db_);
    EXPECT_EQ(check.AccountsWrong, 0);
    EXPECT_EQ(count("SELECT failures FROM user_state WHERE user_id = 1"), 4);
}

} // namespace

namespace {

// Holds one statement's locks in a transaction of its own until release() or the end of
// the scope, on a connection of its own.
class LockHolder {
  public:
    LockHolder(const store::Config &config, std::string sql) : db_(config) {
        thread_ = std::thread([this, sql = std::move(sql)] {
            err_ = db_.transaction([&](store::Pinned &tx) -> store::Error {
                store::Error e = tx.exec(sql);
                held_.store(true);
                while (!released_.load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return e;
            });
            held_.store(true);
        });
        while (!held_.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~LockHolder() { release(); }
    void release() {
        released_.store(true);
        if (thread_.joinable())
            thread_.join();
    }
    store::Error error() const { return err_; }

  private:
    store::Db db_;
    std::atomic<bool> held_{false};
    std::atomic<bool> released_{false};
    store::Error err_;
    std::thread thread_;
};

} // namespace

// A state row held by another session costs an attempt its time and no more: the attempt
// is refused, and its row written while the row is still held; the refusal counts for the
// lock once the holder lets go. Before, the attempt waited for the lock again and again,
// then lost its row to the same wait.
TEST_F(LoginState, AHeldStateRowCostsOneAttemptsTimeAndItsRowIsWritten) {
    store::Config config = tdb_.config();
    config.LockWait = std::chrono::seconds(1);
    store::Db db(config);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(decide("192.0.2.1", 1, Verdict::WrongPassword), Verdict::WrongPassword);

    struct Case {
        const char *Name;
        const char *Hold;
        const char *Named;
    };
    const Case cases[] = {
        {"the account's row", "SELECT * FROM user_state WHERE user_id = 1 FOR UPDATE",
         "the state row of account 1 (user_state) is held"},
        {"the address's row",
         "SELECT * FROM ip_state WHERE ip_hash = UNHEX(SHA2('192.0.2.2', 256)) FOR UPDATE",
         "the address's state row (ip_state) is held"},
    };
    // The address of the second case has a row to hold.
    ASSERT_EQ(decide("192.0.2.2", std::nullopt, Verdict::NoAccount), Verdict::NoAccount);
    std::int64_t rows = count("SELECT COUNT(1) FROM login_log WHERE user_id = 1");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        LockHolder holder(config, c.Hold);
        ::testing::internal::CaptureStderr();
        auto started = std::chrono::steady_clock::now();
        std::pair<Verdict, store::Error> result;
        {
            store::DeadlineScope deadline(started + std::chrono::seconds(3));
            result = decideAttempt(db, limits_, "192.0.2.2", "alice", 1, Verdict::Granted,
                                   std::chrono::system_clock::now());
        }
        auto took = std::chrono::steady_clock::now() - started;
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(result.first, Verdict::DecisionFailed);
        EXPECT_TRUE(result.second == store::Errc::Server) << result.second.Message;
        // The time, and the one lock wait that recording the refusal may take beyond it.
        EXPECT_LT(took, std::chrono::seconds(4));
        EXPECT_NE(log.find(c.Named), std::string::npos) << log;
        // Written while the lock is still held.
        EXPECT_EQ(count("SELECT COUNT(1) FROM login_log WHERE user_id = 1"), ++rows);
        holder.release();
        EXPECT_FALSE(holder.error()) << holder.error().Message;
    }
    // Two failures, then two refusals: the right password is refused, and the state
    // matches the log again.
    EXPECT_EQ(decide("192.0.2.3", 1, Verdict::Granted), Verdict::Locked);
    EXPECT_EQ(count("SELECT failures FROM user_state WHERE user_id = 1"), 5);
    EXPECT_EQ(count("SELECT COUNT(1) FROM user_pending"), 0);
    ASSERT_FALSE(verifyState(*db_));
    EXPECT_EQ(count("SELECT COUNT(1) FROM ip_pending"), 0);
    auto [check, err] = checkState(*db_);
    ASSERT_FALSE(err) << err.Message;
    EXPECT_EQ(check.AccountsWrong + check.AddressesWrong, 0);
}

// A rebuild holds no lock that attempts wait for beyond one key's recomputation: while it
// waits for a key that another transaction holds, attempts on other keys go through, and
// it finishes once the holder lets go. Before, it locked every state row for its whole run.
TEST_F(LoginState, ARebuildLetsAttemptsGoOn) {
    for (int i = 0; i < 3; ++i)
        decide("192.0.2.1", 1, Verdict::WrongPassword);
    decide("192.0.2.2", 2, Verdict::Granted);
    // Two rows the rebuild must mend; the second one is held.
    ASSERT_FALSE(db_->exec("UPDATE user_state SET failures = 0 WHERE user_id = 1"));
    ASSERT_FALSE(db_->exec("UPDATE user_state SET failures = 7 WHERE user_id = 2"));
    LockHolder holder(tdb_.config(), "SELECT * FROM user_state WHERE user_id = 2 FOR UPDATE");
    std::atomic<bool> rebuilt{false};
    store::Error rebuildErr;
    std::thread rebuild([&] {
        rebuildErr = rebuildState(*db_);
        rebuilt.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Attempts that find a lock held give up within a second or two.
    store::Config quick = tdb_.config();
    quick.LockWait = std::chrono::seconds(1);
    store::Db attempts(quick);
    for (const char *ip : {"192.0.2.9", "192.0.2.1"}) {
        auto [outcome, err] =
            decideAttempt(attempts, limits_, ip, "carol", 3, Verdict::WrongPassword,
                          std::chrono::system_clock::now());
        EXPECT_EQ(outcome, Verdict::WrongPassword) << ip << ": " << err.Message;
    }
    EXPECT_FALSE(rebuilt.load());
    holder.release();
    rebuild.join();
    EXPECT_FALSE(rebuildErr) << rebuildErr.Message;
    EXPECT_EQ(decide("192.0.2.3", 1, Verdict::Granted), Verdict::Locked);
    auto [check, err] = checkState(*db_);
    ASSERT_FALSE(err) << err.Message;
    EXPECT_EQ(check.AccountsWrong + check.AddressesWrong, 0);
}

// What an attempt reads does not grow with other addresses that share a long prefix with
// its own: the lookups go by the hash of the whole address. Before, they went through a
// 255-byte prefix index and walked every address sharing it.
TEST_F(LoginState, AnAttemptsCostDoesNotDependOnOtherAddresses) {
    const std::string prefix(300, 'P');
    // Rows read by one first attempt of a new address, on a connection of its own.
    auto rowsRead = [&](const std::string &ip) {
        std::int64_t before = 0;
        std::int64_t after = 0;
        std::int64_t outcome = 0;
        const char *reads = "SELECT SUM(VARIABLE_VALUE) FROM information_schema.SESSION_STATUS "
                            "WHERE VARIABLE_NAME LIKE 'HANDLER_READ%'";
        EXPECT_FALSE(db_->pinned([&](store::Pinned &conn) -> store::Error {
            if (store::Error e = conn.queryRow(reads, {}, {&before}))
                return e;
            if (store::Error e = conn.queryRow("SELECT qiro_attempt(?, NULL, 'x', NULL, 3, NOW(6), "
                                               "10, 3, 0, 0, NULL, NULL, 0)",
                                               {std::string_view(ip)}, {&outcome}))
                return e;
            return conn.queryRow(reads, {}, {&after});
        }));
        return after - before;
    };
    std::int64_t alone = rowsRead(prefix + "-first");
    ASSERT_FALSE(db_->pinned([&](store::Pinned &conn) -> store::Error {
        if (store::Error e = conn.exec("SET @qiro_bulk_load = 1"))
            return e;
        return conn.exec("INSERT INTO login_log (created_at, user_id, login, ip, succeeded) "
                         "SELECT NOW(6), NULL, 'x', CONCAT(?, '-', seq), 0 FROM seq_1_to_3000",
                         {std::string_view(prefix)});
    }));
    std::int64_t crowded = rowsRead(prefix + "-second");
    EXPECT_LT(crowded - alone, 100)
        << alone << " rows read alone, " << crowded << " beside 3000 addresses sharing 300 bytes";
}

// A ban or a lock stands until its latest failure is older than the cool-off; the count
// stays, so the next failure refuses again at once, unless a success came first. The
// decision and the report agree on every case. Rows are written in the past, by the
// triggers' way, so nothing waits.
TEST_F(LoginState, ACooloffEndsABanOrALockAndTheNextFailureRestoresIt) {
    Thresholds cool = limits_;
    cool.BanCooloff = std::chrono::minutes(15);
    cool.LockCooloff = std::chrono::minutes(15);
    struct Case {
        const char *Name;
        int MinutesAgo;     // of the latest failure
        bool SucceedAfter;  // a right password once the cool-off may have run out
        Verdict Next;       // what the right password gets now
        bool ListedBefore;  // in the report before that attempt
        Verdict AfterWrong; // a wrong password after it, then the right one
    };
    const Case cases[] = {
        {"within the cool-off", 5, false, Verdict::Banned, true, Verdict::Banned},
        {"past the cool-off", 20, false, Verdict::Granted, false, Verdict::Granted},
        {"at its edge, just inside", 14, false, Verdict::Banned, true, Verdict::Banned},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_FALSE(db_->exec("DELETE FROM login_log"));
        std::string ip = "192.0.2." + std::to_string(++round);
        // Ten failures of the address, the last one c.MinutesAgo minutes ago.
        for (int i = 0; i < 10; ++i)
            ASSERT_FALSE(db_->exec(
                "INSERT INTO login_log (created_at, user_id, login, ip, succeeded) VALUES "
                "(NOW(6) - INTERVAL ? MINUTE, NULL, 'nobody', ?, 0)",
                {std::int64_t{c.MinutesAgo + 9 - i}, std::string_view(ip)}));
        auto [listed, err] = bannedIPs(*db_, cool);
        ASSERT_FALSE(err) << err.Message;
        EXPECT_EQ(!listed.empty(), c.ListedBefore);
        auto decideCool = [&](Verdict v) {
            auto [o, e] =
                decideAttempt(*db_, cool, ip, "bob", 2, v, std::chrono::system_clock::now());
            EXPECT_FALSE(e) << e.Message;
            return o;
        };
        EXPECT_EQ(decideCool(Verdict::Granted), c.Next);
        if (c.Next == Verdict::Granted) {
            // The success reset the count: a failure is one of one.
            EXPECT_EQ(decideCool(Verdict::WrongPassword), Verdict::WrongPassword);
            EXPECT_EQ(decideCool(Verdict::Granted), c.AfterWrong);
        }
    }
    // The count stays through a cool-off: one failure after it bans again at once.
    ASSERT_FALSE(db_->exec("DELETE FROM login_log"));
    for (int i = 0; i < 10; ++i)
        ASSERT_FALSE(db_->exec("INSERT INTO login_log (created_at, user_id, login, ip, succeeded) "
                               "VALUES (NOW(6) - INTERVAL 1 HOUR, NULL, 'nobody', 'patient', 0)"));
    auto decideAt = [&](Verdict v) {
        return decideAttempt(*db_, cool, "patient", "bob", 2, v, std::chrono::system_clock::now())
            .first;
    };
    EXPECT_EQ(decideAt(Verdict::WrongPassword), Verdict::WrongPassword);
    EXPECT_EQ(decideAt(Verdict::Granted), Verdict::Banned);
    auto [banned, banErr] = bannedIPs(*db_, cool);
    EXPECT_EQ(banned, std::vector<std::string>{"patient"});
    // Without the option the same log bans for good.
    EXPECT_EQ(decideAttempt(*db_, limits_, "patient", "bob", 2, Verdict::Granted,
                            std::chrono::system_clock::now())
                  .first,
              Verdict::Banned);

    // The same for an account's lock.
    ASSERT_FALSE(db_->exec("DELETE FROM login_log"));
    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(db_->exec("INSERT INTO login_log (created_at, user_id, login, ip, succeeded) "
                               "VALUES (NOW(6) - INTERVAL 20 MINUTE, 1, 'alice', 'far', 0)"));
    auto [locked, lockErr] = lockedUsers(*db_, cool);
    ASSERT_FALSE(lockErr) << lockErr.Message;
    EXPECT_TRUE(locked.empty());
    auto [lockedPlain, plainErr] = lockedUsers(*db_, limits_);
    EXPECT_EQ(lockedPlain.size(), 1u);
    auto lockNow = [&](Verdict v) {
        return decideAttempt(*db_, cool, "near", "alice", 1, v, std::chrono::system_clock::now())
            .first;
    };
    EXPECT_EQ(lockNow(Verdict::WrongPassword), Verdict::WrongPassword);
    EXPECT_EQ(lockNow(Verdict::Granted), Verdict::Locked);
}

// A trusted device (one that logged in to the account before) gets past the account's
// lock, and is refused by its own failures instead; a device that never succeeded, or an
// attempt without one, is judged as before. The device's count follows the log.
TEST_F(LoginState, ATrustedDeviceIsJudgedByItsOwnFailures) {
    Thresholds devices = limits_;
    devices.TrustedDevices = 2;
    const std::string mine(16, 'D');
    const std::string stranger(16, 'S');
    auto attempt = [&](const std::string &ip, Verdict v, std::optional<std::string> device,
                       std::optional<std::string> fresh = std::nullopt) {
        AttemptExtras extras;
        extras.Device = std::move(device);
        extras.NewDevice = std::move(fresh);
        auto [o, e] = decideAttempt(*db_, devices, ip, "alice", 1, v,
                                    std::chrono::system_clock::now(), nullptr, nullptr, extras);
        EXPECT_FALSE(e) << e.Message;
        return o;
    };
    // A success makes the device: its row records it.
    ASSERT_EQ(attempt("192.0.2.1", Verdict::Granted, std::nullopt, mine), Verdict::Granted);
    EXPECT_EQ(count("SELECT COUNT(1) FROM login_log WHERE device = REPEAT('D', 16)"), 1);
    // An attacker locks the account from elsewhere.
    for (int i = 0; i < 5; ++i)
        attempt("203.0.113." + std::to_string(i), Verdict::WrongPassword, std::nullopt);
    EXPECT_EQ(attempt("192.0.2.1", Verdict::Granted, std::nullopt), Verdict::Locked);
    EXPECT_EQ(attempt("192.0.2.1", Verdict::Granted, stranger), Verdict::Locked);
    // The owner's device still gets in, and a success resets its count.
    EXPECT_EQ(attempt("192.0.2.1", Verdict::Granted, mine), Verdict::Granted);
    EXPECT_EQ(attempt("192.0.2.1", Verdict::WrongPassword, mine), Verdict::WrongPassword);
    EXPECT_EQ(attempt("192.0.2.1", Verdict::Granted, mine), Verdict::Granted);
    // Two wrong passwords from it, and it is refused too, the right password as well.
    EXPECT_EQ(attempt("192.0.2.1", Verdict::WrongPassword, mine), Verdict::WrongPassword);
    EXPECT_EQ(attempt("192.0.2.1", Verdict::WrongPassword, mine), Verdict::WrongPassword);
    EXPECT_EQ(attempt("192.0.2.1", Verdict::Granted, mine), Verdict::DeviceRefused);
    // The count is the log's: lost state rows, or a success detached from the device by an
    // operator (which is how a device is revoked), are seen by the next attempt.
    ASSERT_FALSE(db_->exec("DELETE FROM device_state"));
    EXPECT_EQ(attempt("192.0.2.1", Verdict::Granted, mine), Verdict::DeviceRefused);
    ASSERT_FALSE(db_->exec("UPDATE login_log SET device = NULL WHERE device = REPEAT('D', 16)"));
    EXPECT_EQ(attempt("192.0.2.1", Verdict::Granted, mine), Verdict::Locked);
    // The address ban still applies to a trusted device.
    ASSERT_FALSE(db_->exec("DELETE FROM login_log"));
    ASSERT_EQ(attempt("192.0.2.9", Verdict::Granted, std::nullopt, mine), Verdict::Granted);
    for (int i = 0; i < 10; ++i)
        attempt("198.51.100.1", Verdict::NoAccount, std::nullopt);
    EXPECT_EQ(attempt("198.51.100.1", Verdict::Granted, mine), Verdict::Banned);
}

// A burst of wrong passwords from one trusted device checks at most its allowance, and the
// bursts of the rules without devices check no more than their thresholds with every
// option on.
TEST_F(LoginState, BurstsWithTheOptionsOnCheckNoMoreThanAllowed) {
    Thresholds all = limits_;
    all.TrustedDevices = 5;
    all.BanCooloff = std::chrono::hours(1);
    all.LockCooloff = std::chrono::hours(1);
    const std::string device(16, 'B');
    AttemptExtras trusted;
    trusted.Device = device;
    AttemptExtras fresh;
    fresh.NewDevice = device;
    ASSERT_EQ(decideAttempt(*db_, all, "192.0.2.1", "alice", 1, Verdict::Granted,
                            std::chrono::system_clock::now(), nullptr, nullptr, fresh)
                  .first,
              Verdict::Granted);
    struct Case {
        const char *Name;
        const AttemptExtras *Extras;
        bool SameAddress;
        std::optional<std::int64_t> User;
        int Allowed;
    };
    const AttemptExtras none;
    const Case cases[] = {
        {"one trusted device", &trusted, false, 1, 5},
        {"one account without a device", &none, false, 2, 3},
        {"one address", &none, true, std::nullopt, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        std::atomic<int> wrong{0}, failed{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 100; ++i)
            threads.emplace_back([&, i] {
                while (!go.load())
                    std::this_thread::yield();
                std::string ip =
                    c.SameAddress ? "203.0.113.200" : "198.51.100." + std::to_string(i);
                Verdict v = c.User ? Verdict::WrongPassword : Verdict::NoAccount;
                auto [o, e] =
                    decideAttempt(*db_, all, ip, "alice", c.User, v,
                                  std::chrono::system_clock::now(), nullptr, nullptr, *c.Extras);
                if (e)
                    ++failed;
                else if (o == v)
                    ++wrong;
            });
        go = true;
        for (auto &t : threads)
            t.join();
        EXPECT_EQ(failed.load(), 0);
        EXPECT_EQ(wrong.load(), c.Allowed);
    }
}
