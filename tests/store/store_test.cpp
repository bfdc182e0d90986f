#include "store/store.hpp"

#include "store/private_server.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace qiro::store;
using namespace std::chrono;

namespace {

const auto *const sharedServer =
    ::testing::AddGlobalTestEnvironment(new qiro::testing::SharedServerEnvironment);

/// Sets the process's time zone for one test, so local time differs from UTC.
class ZoneGuard {
  public:
    explicit ZoneGuard(const char *zone) {
        if (const char *old = std::getenv("TZ")) {
            old_ = old;
            hadOld_ = true;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneGuard() {
        if (hadOld_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    std::string old_;
    bool hadOld_ = false;
};

// 2014-03-03 14:05:09 in the zone "QST-3" (three hours east of UTC).
const Time quarterPastTwo = system_clock::from_time_t(1393855509 - 3 * 3600);

class StoreTest : public qiro::testing::DatabaseTest {
  protected:
    Error logAttempt(std::string_view login, std::string_view ip, Arg userId = Null{},
                     std::int64_t succeeded = 0, Time at = system_clock::now()) {
        return db_.exec("INSERT INTO login_log (`created_at`, `user_id`, `login`, `ip`, "
                        "`succeeded`) VALUES (?,?,?,?,?)",
                        {at, userId, login, ip, succeeded});
    }

    Db db_{config()};
};

TEST(FormatTime, WritesLocalTimeWithTheShortestFractionNeverRoundedUp) {
    ZoneGuard zone("QST-3");
    struct Case {
        nanoseconds Offset;
        const char *Expected;
    } cases[] = {
        {0ns, "2014-03-03 14:05:09"},
        {120ms, "2014-03-03 14:05:09.12"},
        {999999999ns, "2014-03-03 14:05:09.999999"},
        {1us, "2014-03-03 14:05:09.000001"},
        {1999ns, "2014-03-03 14:05:09.000001"},
        {999ns, "2014-03-03 14:05:09"},
        {-500ms, "2014-03-03 14:05:08.5"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(formatTime(quarterPastTwo + duration_cast<system_clock::duration>(c.Offset)),
                  c.Expected)
            << c.Offset.count() << "ns";
    }
    EXPECT_EQ(formatTime(system_clock::from_time_t(0) - 1s), "1970-01-01 02:59:59");
}

TEST_F(StoreTest, SingleRowQueryTellsNoRowsFromFailures) {
    for (const char *salt : {"first", "second", "third"}) {
        ASSERT_FALSE(
            db_.exec("INSERT INTO users (login, password_hash, salt) VALUES (?,?,?)",
                     {std::string_view("ann"), std::string_view("h"), std::string_view(salt)}));
    }
    std::int64_t id = 0;
    std::string login, salt;

    Error none = db_.queryRow("SELECT id, login FROM users WHERE login = ?",
                              {std::string_view("nobody")}, {&id, &login});
    EXPECT_TRUE(none == Errc::NoRows);
    EXPECT_FALSE(none == Errc::Server);

    EXPECT_TRUE(db_.queryRow("SELECT id FROM users WHERE id = ?", {Null{}}, {&id}) == Errc::NoRows);

    ASSERT_FALSE(db_.queryRow("SELECT login, salt FROM users WHERE login = ? ORDER BY id",
                              {std::string_view("ann")}, {&login, &salt}));
    EXPECT_EQ(login, "ann");
    EXPECT_EQ(salt, "first");

    Error missing = db_.queryRow("SELECT id FROM no_such_table WHERE id = ?", {1}, {&id});
    EXPECT_TRUE(missing == Errc::Server);
    EXPECT_NE(missing.Message.find("1146"), std::string::npos) << missing.Message;

    EXPECT_TRUE(db_.queryRow("SELECT id, login FROM users WHERE login = ?",
                             {std::string_view("ann")}, {&id}) == Errc::ColumnCount);
    EXPECT_TRUE(db_.queryRow("SELECT id FROM users WHERE login = ?", {std::string_view("ann"), 2},
                             {&id}) == Errc::Argument);
    // A server error leaves the connection in use: still one open, one idle.
    EXPECT_EQ(db_.openConnections(), 1u);
    EXPECT_EQ(db_.idleConnections(), 1u);
}

TEST_F(StoreTest, NullIntoEachDestinationKind) {
    // The same NULL delivered by a prepared statement and by a text query.
    struct Source {
        const char *Sql;
        std::initializer_list<Arg> Args;
    };
    const Source sources[] = {{"SELECT CAST(? AS DATETIME)", {Null{}}},
                              {"SELECT CAST(NULL AS DATETIME)", {}},
                              {"SELECT ?", {Null{}}},
                              {"SELECT NULL", {}}};
    for (const Source &s : sources) {
        SCOPED_TRACE(s.Sql);
        std::int64_t i = 5;
        std::string text;
        Time t;
        NullableInt n{7, true};
        EXPECT_TRUE(db_.queryRow(s.Sql, s.Args, {&i}) == Errc::Conversion);
        EXPECT_TRUE(db_.queryRow(s.Sql, s.Args, {&text}) == Errc::Conversion);
        EXPECT_TRUE(db_.queryRow(s.Sql, s.Args, {&t}) == Errc::Conversion);
        ASSERT_FALSE(db_.queryRow(s.Sql, s.Args, {&n}));
        EXPECT_FALSE(n.Valid);
        EXPECT_EQ(n.Value, 0);
    }
}

TEST_F(StoreTest, TextResultsReadIntoIntegersWithinRange) {
    struct Case {
        const char *Sql;
        bool Ok;
        std::int64_t Value;
    } cases[] = {
        {"SELECT '-42'", true, -42},
        {"SELECT '+7'", true, 7},
        {"SELECT '9223372036854775807'", true, INT64_MAX},
        {"SELECT '-9223372036854775808'", true, INT64_MIN},
        {"SELECT '9223372036854775808'", false, 0},
        {"SELECT '12abc'", false, 0},
        {"SELECT ' 1'", false, 0},
        {"SELECT ''", false, 0},
        {"SELECT '1.0'", false, 0},
        {"SELECT 18446744073709551615", false, 0},
        {"SELECT 123", true, 123},
    };
    for (const Case &c : cases) {
        std::int64_t v = 0;
        Error e = db_.queryRow(c.Sql, {}, {&v});
        if (c.Ok) {
            EXPECT_FALSE(e) << c.Sql << ": " << e.Message;
            EXPECT_EQ(v, c.Value) << c.Sql;
        } else {
            EXPECT_TRUE(e == Errc::Conversion) << c.Sql << ": " << e.Message;
        }
    }
    // An unsigned column beyond the signed range through a prepared statement.
    std::int64_t v = 0;
    EXPECT_TRUE(db_.queryRow("SELECT CAST(? AS UNSIGNED)", {-1}, {&v}) == Errc::Conversion);

    // The grouped statements without arguments deliver their integers as text.
    ASSERT_FALSE(logAttempt("a", "10.0.0.1", 41, 1));
    ASSERT_FALSE(logAttempt("a", "10.0.0.1", 41, 0));
    ASSERT_FALSE(logAttempt("b", "10.0.0.2", NullableInt{}, 1));
    std::int64_t lastId = 0;
    ASSERT_FALSE(db_.queryRow("SELECT MAX(id) FROM login_log WHERE user_id = ? AND succeeded = ?",
                              {41, 1}, {&lastId}));
    Error err;
    Rows rows = db_.query("SELECT user_id, login, MAX(id) AS last_login_id FROM login_log WHERE "
                          "user_id IS NOT NULL AND succeeded = 1 GROUP BY user_id",
                          {}, err);
    ASSERT_FALSE(err) << err.Message;
    ASSERT_TRUE(rows.next());
    std::int64_t userId = 0, last = 0;
    std::string login;
    ASSERT_FALSE(rows.scan({&userId, &login, &last}));
    EXPECT_EQ(userId, 41);
    EXPECT_EQ(login, "a");
    EXPECT_EQ(last, lastId);
    EXPECT_FALSE(rows.next());
    EXPECT_FALSE(rows.err());
}

TEST_F(StoreTest, TimeValuesTravelAsLocalWallClock) {
    ZoneGuard zone("QST-3");
    const Time at = quarterPastTwo + 250001us + 999ns;
    ASSERT_FALSE(logAttempt("clock", "10.9.9.9", Null{}, 0, at));

    std::string stored;
    Time back;
    ASSERT_FALSE(db_.queryRow("SELECT CAST(created_at AS CHAR), created_at FROM login_log "
                              "WHERE ip = ?",
                              {std::string_view("10.9.9.9")}, {&stored, &back}));
    EXPECT_EQ(stored, "2014-03-03 14:05:09.250001");
    EXPECT_EQ(back, quarterPastTwo + 250001us);

    // The same wall-clock text read by a text query and by a prepared statement.
    Time fromText, fromPrepared;
    ASSERT_FALSE(
        db_.queryRow("SELECT CAST('2014-03-03 14:05:09.12' AS DATETIME(6))", {}, {&fromText}));
    ASSERT_FALSE(db_.queryRow("SELECT CAST(? AS DATETIME(6))",
                              {std::string_view("2014-03-03 14:05:09.12")}, {&fromPrepared}));
    EXPECT_EQ(fromText, quarterPastTwo + 120ms);
    EXPECT_EQ(fromPrepared, quarterPastTwo + 120ms);
    ASSERT_FALSE(db_.queryRow("SELECT CAST('2014-03-03 14:05:09' AS DATETIME)", {}, {&fromText}));
    EXPECT_EQ(fromText, quarterPastTwo);
}

TEST_F(StoreTest, AnyBytesRoundTripThroughTheAttemptLog) {
    struct Case {
        const char *Name;
        std::string Bytes;
    } cases[] = {
        {"invalid UTF-8", "\xff\xfe\xc3("},
        {"4-byte characters", "\xf0\x9f\x98\x80 \xf0\x9f\x94\x91"},
        {"NUL", std::string("a\0b\0", 4)},
        {"quotes", "x' OR '1'='1\"; DROP TABLE login_log; -- \\"},
        {"empty", ""},
    };
    std::int64_t before = 0, after = 0;
    ASSERT_FALSE(db_.queryRow("SELECT COUNT(1) FROM login_log", {}, {&before}));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        std::string ip = "ip:" + c.Bytes;
        ASSERT_FALSE(logAttempt(c.Bytes, ip));
        std::string login, ipBack;
        ASSERT_FALSE(
            db_.queryRow("SELECT login, ip FROM login_log WHERE ip = ?", {ip}, {&login, &ipBack}));
        EXPECT_EQ(login, c.Bytes);
        EXPECT_EQ(ipBack, ip);
    }
    ASSERT_FALSE(db_.queryRow("SELECT COUNT(1) FROM login_log", {}, {&after}));
    EXPECT_EQ(after - before, 5);

    // The largest form body and request head the service accepts.
    std::string login(10 << 20, '\0'), ip(1 << 20, '\0');
    for (std::size_t i = 0; i < login.size(); ++i) {
        login[i] = static_cast<char>(i * 31 + i / 251);
    }
    for (std::size_t i = 0; i < ip.size(); ++i) {
        ip[i] = static_cast<char>(i * 7 + 1);
    }
    ASSERT_FALSE(logAttempt(login, ip));
    std::string loginBack, ipBack;
    ASSERT_FALSE(
        db_.queryRow("SELECT login, ip FROM login_log WHERE ip = ?", {ip}, {&loginBack, &ipBack}));
    EXPECT_TRUE(loginBack == login);
    EXPECT_TRUE(ipBack == ip);
}

TEST_F(StoreTest, FourByteCharactersSurviveTheAccountLookup) {
    const std::string_view name = "zo\xc3\xab\xf0\x9f\x98\x80";
    ASSERT_FALSE(db_.exec("INSERT INTO users (login, password_hash, salt) VALUES (?,?,?)",
                          {name, std::string_view("h"), std::string_view("\xf0\x9f\x94\x91")}));
    std::string login, salt;
    ASSERT_FALSE(
        db_.queryRow("SELECT login, salt FROM users WHERE login = ?", {name}, {&login, &salt}));
    EXPECT_EQ(login, name);
    EXPECT_EQ(salt, "\xf0\x9f\x94\x91");
    std::string collation;
    ASSERT_FALSE(db_.queryRow("SELECT @@collation_connection", {}, {&collation}));
    EXPECT_EQ(collation, "utf8mb4_general_ci");
}

TEST_F(StoreTest, ResultAdvanceReadCloseAndFinalCheck) {
    for (const char *login : {"r1", "r2", "r3"}) {
        ASSERT_FALSE(logAttempt(login, "10.1.1.1"));
    }
    const char *sql = "SELECT login FROM login_log WHERE ip = ? ORDER BY id";
    Error err;
    Rows rows = db_.query(sql, {std::string_view("10.1.1.1")}, err);
    ASSERT_FALSE(err);
    std::string login;
    EXPECT_TRUE(rows.scan({&login}) == Errc::ResultFinished);
    std::vector<std::string> seen;
    while (rows.next()) {
        ASSERT_FALSE(rows.scan({&login}));
        seen.push_back(login);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"r1", "r2", "r3"}));
    // The connection went back as the rows ran out, before any close.
    EXPECT_EQ(db_.idleConnections(), 1u);
    EXPECT_FALSE(rows.err());
    EXPECT_FALSE(rows.next());
    EXPECT_TRUE(rows.scan({&login}) == Errc::ResultFinished);
    rows.close();
    rows.close();

    // Closing with rows unread discards them; the connection serves the next statement.
    Rows early = db_.query(sql, {std::string_view("10.1.1.1")}, err);
    ASSERT_TRUE(early.next());
    early.close();
    early.close();
    EXPECT_FALSE(early.next());
    std::int64_t n = 0;
    ASSERT_FALSE(db_.queryRow("SELECT COUNT(1) FROM login_log WHERE ip = ?",
                              {std::string_view("10.1.1.1")}, {&n}));
    EXPECT_EQ(n, 3);
    EXPECT_EQ(db_.openConnections(), 1u);

    Rows failed = db_.query("SELECT x FROM no_such_table WHERE x = ?", {1}, err);
    EXPECT_TRUE(err == Errc::Server);
    EXPECT_FALSE(failed.next());
    EXPECT_TRUE(failed.err() == Errc::Server);
}

} // namespace

// With statement reuse on, a connection prepares each text once and runs it again with
// new arguments, long ones sent ahead in pieces included; an execution that failed is not
// kept. Off, the default, every execution prepares its statement anew.
TEST_F(StoreTest, KeptStatementsRunAgainWithNewArguments) {
    // The handle's own count of the statements it prepared: the server's session counter
    // (Com_stmt_prepare) moved by more than this handle prepared while other tests ran.
    auto prepares = [](Db &db) { return static_cast<std::int64_t>(db.statementsPrepared()); };
    const char *insert = "INSERT INTO login_log (`id`, `created_at`, `user_id`, `login`, `ip`, "
                         "`succeeded`) VALUES (?,?,?,?,?,?)";
    const char *select = "SELECT login FROM login_log WHERE id = ?";
    auto roundTrips = [&](Db &db, std::int64_t firstId, const std::string &login) {
        for (std::int64_t id = firstId; id < firstId + 3; ++id) {
            std::string mine = login + std::to_string(id);
            ASSERT_FALSE(db.exec(insert, {id, system_clock::now(), Null{}, mine, "kept", 0}));
            std::string back;
            ASSERT_FALSE(db.queryRow(select, {id}, {&back}));
            EXPECT_TRUE(back == mine) << "id " << id;
        }
    };

    Config reuse = config();
    reuse.ReuseStatements = true;
    reuse.MaxOpen = reuse.MaxIdle = 1;
    Db kept(reuse);
    std::int64_t start = prepares(kept);
    roundTrips(kept, 9000001, "short");
    EXPECT_EQ(prepares(kept) - start, 2);

    // The 10 MiB login travels as long data through the kept insert, twice.
    roundTrips(kept, 9000011, std::string(10 << 20, 'x'));
    EXPECT_EQ(prepares(kept) - start, 2);

    // A duplicate id fails the kept insert: it is closed, and the next one prepares anew.
    Error dup =
        kept.exec(insert, {std::int64_t{9000001}, system_clock::now(), Null{}, "d", "d", 0});
    EXPECT_TRUE(dup);
    roundTrips(kept, 9000021, "again");
    EXPECT_EQ(prepares(kept) - start, 3);

    Config fresh = config();
    fresh.MaxOpen = fresh.MaxIdle = 1;
    Db plain(fresh);
    start = prepares(plain);
    roundTrips(plain, 9000031, "plain");
    EXPECT_EQ(prepares(plain) - start, 6);
}

// Every session a handle opens carries its settings: the lock wait, and for a handle that
// reads from a cluster's standby the wait for the cluster's writes; a handle without them
// leaves the server's own.
TEST_F(StoreTest, SessionsOpenWithTheHandlesSettings) {
    struct Case {
        std::int64_t LockWait;
        bool Causal;
        std::int64_t WantLockWait; // -1: the server's default
        std::int64_t WantSyncWait;
    };
    std::int64_t serverLockWait = 0;
    ASSERT_FALSE(db_.queryRow("SELECT @@GLOBAL.innodb_lock_wait_timeout", {}, {&serverLockWait}));
    for (const Case &c :
         {Case{0, false, -1, 0}, Case{0, true, -1, 1}, Case{3, false, 3, 0}, Case{3, true, 3, 1}}) {
        Config cfg = config();
        cfg.LockWait = std::chrono::seconds(c.LockWait);
        cfg.CausalReads = c.Causal;
        Db db(cfg);
        std::int64_t lockWait = 0;
        std::int64_t metadataWait = 0;
        std::int64_t syncWait = -1;
        ASSERT_FALSE(db.queryRow("SELECT @@SESSION.innodb_lock_wait_timeout, "
                                 "@@SESSION.lock_wait_timeout, @@SESSION.wsrep_sync_wait",
                                 {}, {&lockWait, &metadataWait, &syncWait}));
        EXPECT_EQ(lockWait, c.WantLockWait < 0 ? serverLockWait : c.WantLockWait)
            << c.LockWait << " " << c.Causal;
        if (c.WantLockWait >= 0) {
            EXPECT_EQ(metadataWait, c.WantLockWait);
        }
        EXPECT_EQ(syncWait, c.WantSyncWait) << c.LockWait << " " << c.Causal;
    }
}

// A statement whose row fails while the server computes it (a stored function raising an
// error, a deadlock inside it) answers its column list first and the error after it: the
// error read with the row still carries the server's number and text.
TEST_F(StoreTest, AnErrorRaisedWhileTheRowIsComputedKeepsItsNumber) {
    ASSERT_FALSE(db_.exec("CREATE OR REPLACE FUNCTION raises_deadlock(p INT) RETURNS INT "
                          "BEGIN SIGNAL SQLSTATE '40001' SET MYSQL_ERRNO = 1213, "
                          "MESSAGE_TEXT = 'Deadlock found when trying to get lock'; "
                          "RETURN p; END"));
    for (bool modify : {false, true}) {
        SCOPED_TRACE(modify ? "modifyRow" : "queryRow");
        std::int64_t value = 0;
        Error err = modify ? db_.modifyRow("SELECT raises_deadlock(?)", {1}, {&value})
                           : db_.queryRow("SELECT raises_deadlock(?)", {1}, {&value});
        EXPECT_EQ(err, Errc::Server);
        EXPECT_EQ(err.ServerErrno, 1213u) << err.Message;
        EXPECT_NE(err.Message.find("Deadlock found"), std::string::npos) << err.Message;
    }
}

// A failure that comes after the first row was read (here the second row's computation;
// on a cluster, the commit at the statement's end) is marked as such: the statement may
// have been carried out, so the caller must not send it again. One that comes with the
// first row is not.
TEST_F(StoreTest, AFailureAfterTheRowIsMarked) {
    ASSERT_FALSE(db_.exec("CREATE OR REPLACE FUNCTION raises_on_two(p INT) RETURNS INT "
                          "BEGIN IF p = 2 THEN SIGNAL SQLSTATE '40001' SET MYSQL_ERRNO = 1213, "
                          "MESSAGE_TEXT = 'Deadlock found when trying to get lock'; END IF; "
                          "RETURN p; END"));
    std::int64_t value = 0;
    Error first = db_.modifyRow("SELECT raises_on_two(?)", {2}, {&value});
    EXPECT_EQ(first.ServerErrno, 1213u) << first.Message;
    EXPECT_FALSE(first.AfterRow);
    Error after =
        db_.modifyRow("SELECT raises_on_two(seq) FROM seq_1_to_2 WHERE seq >= ?", {1}, {&value});
    EXPECT_EQ(after.ServerErrno, 1213u) << after.Message;
    EXPECT_TRUE(after.AfterRow);
    EXPECT_EQ(value, 1);
}
