#include "store/connection.hpp"

#include "store/fake_server.hpp"
#include "store/private_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <regex>
#include <thread>

using namespace qiro::store;

namespace {

const char *insertAttempt = "INSERT INTO login_log (`created_at`, `user_id`, `login`, `ip`, "
                            "`succeeded`) VALUES (?,?,?,?,?)";

// The arguments follow the column order of the statement above, with a null user and 0 for
// succeeded. The result converts to true on failure.
Error logAttempt(Db &db, std::string_view ip) {
    return db.exec(insertAttempt, {std::chrono::system_clock::now(), Null{},
                                   std::string_view("someone"), ip, std::int64_t{0}});
}

std::int64_t attemptsFrom(Db &db, std::string_view ip) {
    // Starts at -1 so that a failed query can't pass for a count of zero. The check below is an
    // EXPECT because ASSERT can't be used in a function that returns a value.
    std::int64_t n = -1;
    Error e = db.queryRow("SELECT COUNT(1) FROM login_log WHERE ip = ?", {ip}, {&n});
    EXPECT_FALSE(e) << e.Message;
    return n;
}

/// The lines of \p text that have the form of the broken-connection diagnostic.
int brokenLines(const std::string &text) {
    // Compiled once, on first use. The message part stops at the line break, so a match never runs
    // on into the following line.
    static const std::regex line(
        R"(\[MySQL\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d [a-z_]+\.cpp:\d+: [^\n]+)");
    int n = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
         it != std::sregex_iterator(); ++it) {
        ++n;
    }
    return n;
}

using ConnectionTest = qiro::testing::DatabaseTest;

TEST_F(ConnectionTest, PortTextThatIsNoPortFailsEveryConnect) {
    // Several of these would pass a lenient number parser: "+3306" has a sign, "3306x" has a valid
    // beginning, and 70000 is above the 16-bit limit of 65535.
    for (const char *port : {"abc", "", "0", "70000", "+3306", "33 06", "3306x"}) {
        Config c = config();
        c.Port = port;
        // A bad port doesn't fail here but in each operation, whether or not it returns rows.
        Db db(c);
        std::int64_t v = 0;
        EXPECT_TRUE(db.queryRow("SELECT 1", {}, {&v}) == Errc::ConnectFailed) << port;
        EXPECT_TRUE(db.exec("DO ?", {1}) == Errc::ConnectFailed) << port;
        EXPECT_EQ(db.openConnections(), 0u);
    }
}

TEST_F(ConnectionTest, LocalhostIsReachedOverTcp) {
    Config c = config();
    c.Host = "localhost";
    Db db(c);
    std::int64_t v = 0;
    ASSERT_FALSE(db.queryRow("SELECT ?", {42}, {&v}));
    EXPECT_EQ(v, 42);
}

TEST_F(ConnectionTest, ServerDroppingEveryConnectionSeesTenAttemptsPerOperation) {
    qiro::testing::DroppingServer server;
    Config c = config();
    c.Host = "127.0.0.1";
    c.Port = server.port();
    Db db(c);
    std::int64_t v = 0;
    Error err;
    struct Op {
        const char *Name;
        std::function<Error()> Run;
    } ops[] = {
        {"execute", [&] { return logAttempt(db, "10.0.0.1"); }},
        {"execute without arguments", [&] { return db.exec("DO 1"); }},
        {"single-row query", [&] { return db.queryRow("SELECT ?", {1}, {&v}); }},
        {"multi-row query",
         [&] {
             Rows rows = db.query("SELECT 1", {}, err);
             return err;
         }},
    };
    for (const Op &op : ops) {
        int before = server.accepted();
        ::testing::internal::CaptureStderr();
        Error e = op.Run();
        std::string log = ::testing::internal::GetCapturedStderr();
        // Nothing was sent on any of them: to the caller the database cannot be reached,
        // so nothing can have been carried out.
        EXPECT_TRUE(e == Errc::ConnectFailed) << op.Name << ": " << e.Message;
        EXPECT_EQ(server.accepted() - before, 10) << op.Name;
        EXPECT_EQ(brokenLines(log), 10) << op.Name << ":\n" << log;
    }
    EXPECT_EQ(db.openConnections(), 0u);
}

TEST_F(ConnectionTest, ExecuteThatMayHaveReachedTheServerIsNotRepeated) {
    qiro::testing::ExecuteBreakingProxy proxy(config().Host, config().Port);
    Config c = config();
    c.Host = "127.0.0.1";
    c.Port = proxy.port();
    Db throughProxy(c);
    // A second way to the same server that avoids the proxy, needed to see what was really stored.
    Db direct(config());

    ::testing::internal::CaptureStderr();
    Error e = logAttempt(throughProxy, "10.7.7.7");
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(e == Errc::BrokenConnection) << e.Message;
    // One connection means one attempt. The server may already have run the insert, and sending it
    // again could store the row twice.
    EXPECT_EQ(proxy.accepted(), 1);
    EXPECT_EQ(brokenLines(log), 1) << log;
    // The row exists although the caller got an error: BrokenConnection after an execute doesn't
    // mean that nothing happened.
    EXPECT_EQ(attemptsFrom(direct, "10.7.7.7"), 1);

    // A query broken the same way is repeated, up to ten attempts.
    std::int64_t n = 0;
    ::testing::internal::CaptureStderr();
    e = throughProxy.queryRow("SELECT COUNT(1) FROM login_log WHERE ip = ?",
                              {std::string_view("10.7.7.7")}, {&n});
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(e == Errc::BrokenConnection) << e.Message;
    // One connection from the insert plus ten from the query.
    EXPECT_EQ(proxy.accepted(), 11);
}

TEST_F(ConnectionTest, KilledIdleConnectionsAreDroppedAndTheOperationSucceeds) {
    Db db(config());
    Db admin(config());
    // Two idle connections with known ids: one held by an open result while the other
    // answers, then both returned.
    std::int64_t first = 0, second = 0;
    Error err;
    // Adding 0 leaves the id unchanged but gives the statement an argument. While this result is
    // open its connection is in use, so the next query has to open a second one.
    Rows held = db.query("SELECT CONNECTION_ID() + ?", {0}, err);
    ASSERT_TRUE(held.next());
    ASSERT_FALSE(held.scan({&first}));
    ASSERT_FALSE(db.queryRow("SELECT CONNECTION_ID()", {}, {&second}));
    held.close();
    ASSERT_EQ(db.idleConnections(), 2u);
    // The connection returned last is taken first.
    std::int64_t taken = 0;
    ASSERT_FALSE(db.queryRow("SELECT CONNECTION_ID()", {}, {&taken}));
    EXPECT_EQ(taken, first);

    for (std::int64_t id : {first, second}) {
        // Sent through a pool of its own, so that the connections of db stay idle and don't
        // notice.
        ASSERT_FALSE(admin.exec("KILL CONNECTION " + std::to_string(id)));
    }
    // KILL returns before the server has closed the sockets; wait for that.
    for (int i = 0; i < 1000; ++i) {
        std::int64_t left = 0;
        ASSERT_FALSE(admin.queryRow("SELECT COUNT(1) FROM information_schema.processlist "
                                    "WHERE id IN (?, ?)",
                                    {first, second}, {&left}));
        if (left == 0) {
            break;
        }
        // At most 1000 rounds of 10 ms, about ten seconds, before the test goes on regardless.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    ::testing::internal::CaptureStderr();
    Error e = logAttempt(db, "10.8.8.8");
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(e) << e.Message;
    // Each dead idle connection costs one diagnostic line, and the third attempt runs on a new
    // connection. The insert may be repeated here because it never reached the server, so exactly
    // one row is stored.
    EXPECT_EQ(brokenLines(log), 2) << log;
    EXPECT_EQ(attemptsFrom(admin, "10.8.8.8"), 1);
    EXPECT_EQ(db.openConnections(), 1u);
    EXPECT_EQ(db.idleConnections(), 1u);
}

// A burst larger than the pool opens no more than MaxOpen connections: the rest wait for
// one and then run; afterwards MaxIdle stay open.
TEST_F(ConnectionTest, BurstWaitsForTheOpenLimitAndKeepsTheIdleLimit) {
    constexpr int burst = 12;
    Config c = config();
    c.MaxOpen = 4;
    c.MaxIdle = 2;
    Db db(c);
    // opened waits for the MaxOpen holders and the main thread, hence the + 1. release keeps the
    // holders in place until the counts have been checked.
    std::latch opened(c.MaxOpen + 1), release(1);
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    // Every thread writes only its own element, so no lock is needed, and -1 marks a result that
    // never came.
    std::vector<std::int64_t> got(burst, -1);
    for (int i = 0; i < burst; ++i) {
        // i is captured by value, as the loop changes it while the threads run.
        threads.emplace_back([&, i] {
            Error err;
            Rows rows = db.query("SELECT ?", {std::int64_t{i}}, err);
            // The first MaxOpen hold their connection until released.
            if (started.fetch_add(1) < static_cast<int>(c.MaxOpen)) {
                opened.count_down();
                release.wait();
            }
            if (!err && rows.next())
                rows.scan({&got[i]});
        });
    }
    opened.arrive_and_wait();
    EXPECT_EQ(db.openConnections(), c.MaxOpen);
    // started rises only after query has returned, so a value of 4 shows the other eight threads
    // haven't got past their call.
    EXPECT_EQ(started.load(), static_cast<int>(c.MaxOpen)) << "the others wait for a connection";
    release.count_down();
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < burst; ++i)
        EXPECT_EQ(got[i], i);
    // As the threads finish, connections beyond MaxIdle are closed instead of kept, which leaves
    // two.
    EXPECT_EQ(db.openConnections(), 2u);
    EXPECT_EQ(db.idleConnections(), 2u);
}

// An operation that finds every connection in use past the wait fails, as a failure of
// the database would, and the pool serves again once one is back.
TEST_F(ConnectionTest, NoConnectionFreeWithinTheWaitIsAFailure) {
    Config c = config();
    c.MaxOpen = 1;
    c.Wait = std::chrono::milliseconds(50);
    Db db(c);
    Error err;
    // Holds the only connection allowed until close is called further down.
    Rows held = db.query("SELECT ?", {std::int64_t{1}}, err);
    ASSERT_FALSE(err) << err.Message;
    std::int64_t v = 0;
    Error e = db.queryRow("SELECT ?", {std::int64_t{2}}, {&v});
    EXPECT_TRUE(e == Errc::PoolExhausted) << e.Message;
    EXPECT_EQ(e.Message, "no database connection became free within 50 ms (1 open, all in use)");
    EXPECT_TRUE(logAttempt(db, "10.8.8.9") == Errc::PoolExhausted);
    held.close();
    EXPECT_FALSE(db.queryRow("SELECT ?", {std::int64_t{3}}, {&v}));
    EXPECT_EQ(v, 3);
    // This counts connections opened over the pool's lifetime, so the last query reused the
    // returned one.
    EXPECT_EQ(db.connectionsOpened(), 1u);
}

// Work refused the database (it waited too long for a thread to run on) fails as a pool
// wait that ran out, at once, though a connection is free; outside the scope it is served.
TEST_F(ConnectionTest, RefusedOperationsFailAsAnExhaustedPoolWithoutWaiting) {
    Db db(config());
    std::int64_t v = 0;
    ASSERT_FALSE(db.queryRow("SELECT ?", {std::int64_t{1}}, {&v}));
    ASSERT_EQ(db.idleConnections(), 1u);
    {
        RefusalScope refused("no thread free");
        Error e = db.queryRow("SELECT ?", {std::int64_t{2}}, {&v});
        EXPECT_TRUE(e == Errc::PoolExhausted) << e.Message;
        EXPECT_EQ(e.Message, "no thread free");
        EXPECT_TRUE(logAttempt(db, "10.8.8.10") == Errc::PoolExhausted);
    }
    EXPECT_FALSE(db.queryRow("SELECT ?", {std::int64_t{3}}, {&v}));
    EXPECT_EQ(v, 3);
    EXPECT_EQ(db.connectionsOpened(), 1u);
}

// Connection threads take and return pool connections all the time; every operation
// must see its own connection and results, and each attempt must be written once.
TEST_F(ConnectionTest, ManyThreadsShareThePool) {
    constexpr int threads = 8;
    constexpr int perThread = 25;
    Db db(config());
    // Lets all threads begin together, so that they compete for the pool from the start.
    std::latch go(threads);
    std::vector<std::thread> workers;
    std::vector<int> wrong(threads, 0);
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::string ip = "10.9.0." + std::to_string(t);
            go.arrive_and_wait();
            for (int i = 0; i < perThread; ++i) {
                std::int64_t v = -1;
                // The value is unique to thread and round: thread 3 in round 7 sends 3007 and
                // expects 3008. A result meant for another thread would show as a wrong number.
                Error e = db.queryRow("SELECT ? + 1", {std::int64_t{t * 1000 + i}}, {&v});
                if (e || v != t * 1000 + i + 1)
                    ++wrong[t];
                if (logAttempt(db, ip))
                    ++wrong[t];
            }
        });
    }
    for (auto &w : workers)
        w.join();
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
        // Each thread used its own ip, so a lost insert gives fewer than 25 rows and a repeated
        // one gives more.
        EXPECT_EQ(attemptsFrom(db, "10.9.0." + std::to_string(t)), perThread) << t;
    }
    // A steady load reuses what it opened: no more connections than threads, all kept.
    EXPECT_LE(db.connectionsOpened(), static_cast<std::uint64_t>(threads));
    EXPECT_EQ(db.openConnections(), db.connectionsOpened());
    EXPECT_EQ(db.idleConnections(), db.openConnections());
}

TEST(PrivateServerTest, DownAtFirstUseFailsAtOnceAndRecoversWhenBack) {
    qiro::testing::PrivateServer server;
    server.start();
    // Stopped before the Db is made, so its first operations find no server at all. That gives
    // ConnectFailed, unlike a connection that opens and then breaks.
    server.stop();
    Db db(server.config());
    std::int64_t v = 0;
    EXPECT_TRUE(db.queryRow("SELECT ?", {1}, {&v}) == Errc::ConnectFailed);
    EXPECT_TRUE(logAttempt(db, "10.6.6.6") == Errc::ConnectFailed);
    EXPECT_EQ(db.openConnections(), 0u);

    server.start();
    // The same Db object works again without being reset, as earlier failures leave nothing behind
    // in the pool.
    ASSERT_FALSE(logAttempt(db, "10.6.6.6"));
    EXPECT_EQ(db.openConnections(), 1u);

    // Stopped again: the stale idle connection is dropped, then opening fails at once.
    server.stop();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(db.queryRow("SELECT ?", {1}, {&v}) == Errc::ConnectFailed);
    std::string log = ::testing::internal::GetCapturedStderr();
    // The one line comes from the idle connection that died with the server. The failed attempt to
    // open a new one adds none.
    EXPECT_EQ(brokenLines(log), 1) << log;
    EXPECT_EQ(db.openConnections(), 0u);

    server.start();
    ASSERT_FALSE(logAttempt(db, "10.6.6.6"));
    // Counts the two inserts that succeeded, one after each restart. The one refused at the
    // beginning left no row.
    EXPECT_EQ(attemptsFrom(db, "10.6.6.6"), 2);
}

TEST(PrivateServerTest, ArgumentsLongerThanAPacketTravelInPieces) {
    qiro::testing::PrivateServer server("--max-packet 4M");
    server.start();
    Db db(server.config());
    // Together far over the server's packet limit, each one below it.
    std::string login(3 << 20, 'l'), ip(3 << 20, 'i');
    // 3 << 20 is 3 MiB, so the two values make 6 MiB against a limit of 4 MiB. The zero byte and
    // the 0xff byte show whether values are carried by length and unchanged, not as terminated or
    // converted text.
    login[12345] = '\0';
    ip.back() = '\xff';
    ASSERT_FALSE(
        db.exec(insertAttempt, {std::chrono::system_clock::now(), Null{}, std::string_view(login),
                                std::string_view(ip), std::int64_t{0}}));
    std::string back;
    ASSERT_FALSE(db.queryRow("SELECT login FROM login_log WHERE id = ?", {1}, {&back}));
    // Compared inside EXPECT_TRUE, so a mismatch doesn't print megabytes of text.
    EXPECT_TRUE(back == login);
    ASSERT_FALSE(db.queryRow("SELECT ip FROM login_log WHERE id = ?", {1}, {&back}));
    EXPECT_TRUE(back == ip);
}

} // namespace
