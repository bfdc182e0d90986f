/*
 * Runs the qiro-web program as a child process and judges it from outside: by exit status, by what
 * it writes to stdout and stderr, and by raw HTTP answers over loopback. The start-up tests launch
 * a server for each case with its own environment and read the diagnostics. The ServerTest
 * protocol tests share one process, whose stdout keeps growing from test to test, so they look for
 * log lines by request paths of their own. PanicTest launches another binary in both modes to
 * follow a failing route through answer and log. Answers are read before the log is checked, so
 * that the request has been handled by then.
 */
#include "integration/server_fixture.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>
#include <thread>

namespace qiro::testing {
namespace {

// The extra text must be whole field lines, each ending in CRLF, because the last CRLF appended
// here is the blank line that closes the head. No Connection field is added, so under HTTP/1.1 the
// connection stays open unless the caller asks for the close.
std::string get(std::string_view target, std::string_view extra = "") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// The fatal assertion leaves this helper at once, which keeps the checks below from dereferencing
// an empty optional. The length 19 is the 18 characters of the text plus its newline.
void expectNotFound(const std::optional<Answer> &a) {
    ASSERT_TRUE(a);
    EXPECT_EQ(a->StatusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(a->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a->header("Content-Length"), "19");
    EXPECT_TRUE(a->header("Date"));
    EXPECT_EQ(a->Body, "404 page not found\n");
}

// Each case must end the process with status 2 before it serves, with a single line on stderr and
// nothing on stdout. Status 1 is kept for a start that fails later, such as on a port that is
// taken.
TEST(StartupTest, BadSettingsStopWithStatusTwoAndTheCause) {
    struct Case {
        std::string Key;
        // An unset variable (nullopt) and an empty one are separate cases; for the session secret
        // both are refused.
        std::optional<std::string> Value;
        // Any part of the diagnostic will do. One case per setting with a range spells out the
        // allowed range, and its other cases check just the name and the quoted value.
        std::string InDiagnostic;
    };
    // Values sit just outside the limits, such as 0 and 100001 for a range of 1 to 100000, or have
    // the wrong form. The quotes in the expected text show that blanks are reported as given, not
    // trimmed. The 20-digit threshold is beyond what 64 bits hold, so overflow has to be refused
    // rather than wrapped. A leading plus is refused for QIRO_DB_MAX_OPEN although the thresholds
    // accept one.
    const Case cases[] = {
        {"QIRO_USER_LOCK_THRESHOLD", " 3", "\" 3\""},
        {"QIRO_USER_LOCK_THRESHOLD", "3.0", "\"3.0\""},
        {"QIRO_USER_LOCK_THRESHOLD", "three", "\"three\""},
        {"QIRO_USER_LOCK_THRESHOLD", "99999999999999999999", "\"99999999999999999999\""},
        {"QIRO_IP_BAN_THRESHOLD", "+-1", "\"+-1\""},
        {"QIRO_IP_BAN_THRESHOLD", "10 ", "\"10 \""},
        {"QIRO_SESSION_SECRET", std::nullopt, "QIRO_SESSION_SECRET"},
        {"QIRO_SESSION_SECRET", "", "QIRO_SESSION_SECRET"},
        {"QIRO_DB_MAX_OPEN", "0",
         "QIRO_DB_MAX_OPEN: invalid value \"0\" (a whole number from 1 "
         "to 100000)"},
        {"QIRO_DB_MAX_OPEN", "+8", "QIRO_DB_MAX_OPEN: invalid value \"+8\""},
        {"QIRO_DB_MAX_OPEN", "100001", "QIRO_DB_MAX_OPEN: invalid value \"100001\""},
        // At most as many idle as open: the default of 32 open allows no more.
        {"QIRO_DB_MAX_IDLE", "33",
         "QIRO_DB_MAX_IDLE: invalid value \"33\" (a whole number from 0 "
         "to 32)"},
        {"QIRO_DB_MAX_IDLE", "-1", "QIRO_DB_MAX_IDLE: invalid value \"-1\""},
        {"QIRO_DB_WAIT_MS", "1s",
         "QIRO_DB_WAIT_MS: invalid value \"1s\" (a whole number from 0 "
         "to 3600000)"},
        {"QIRO_DB_REUSE_STATEMENTS", "yes",
         "QIRO_DB_REUSE_STATEMENTS: invalid value \"yes\" (a "
         "whole number from 0 to 1)"},
        {"QIRO_DB_REUSE_STATEMENTS", "2", "QIRO_DB_REUSE_STATEMENTS: invalid value \"2\""},
        {"QIRO_FORM_MAX_BYTES", "0",
         "QIRO_FORM_MAX_BYTES: invalid value \"0\" (a whole number "
         "from 1 to 10485760)"},
        {"QIRO_FORM_MAX_BYTES", "10485761", "QIRO_FORM_MAX_BYTES: invalid value \"10485761\""},
        {"QIRO_FORM_MAX_BYTES", "16k", "QIRO_FORM_MAX_BYTES: invalid value \"16k\""},
        {"QIRO_ATTEMPT_BUDGET_MS", "999",
         "QIRO_ATTEMPT_BUDGET_MS: invalid value \"999\" (a "
         "whole number from 1000 to 600000)"},
        {"QIRO_ATTEMPT_BUDGET_MS", "10s", "QIRO_ATTEMPT_BUDGET_MS: invalid value \"10s\""},
        {"QIRO_BAN_COOLOFF", "5x", "QIRO_BAN_COOLOFF: invalid value \"5x\""},
        {"QIRO_TRUSTED_ADDRESSES", "10.0.0.1/40", "QIRO_TRUSTED_ADDRESSES: invalid entry"},
        {"QIRO_LISTEN", "8080",
         "QIRO_LISTEN: invalid address \"8080\" (:port, IPv4:port or "
         "[IPv6]:port, the port from 1 to 65535)"},
        {"QIRO_LISTEN", ":0", "QIRO_LISTEN: invalid address \":0\""},
        {"QIRO_LISTEN", ":65536", "QIRO_LISTEN: invalid address \":65536\""},
        {"QIRO_LISTEN", "localhost:8080", "QIRO_LISTEN: invalid address \"localhost:8080\""},
        {"QIRO_LISTEN", "::1:8080", "QIRO_LISTEN: invalid address \"::1:8080\""},
        {"QIRO_LISTEN", "[::1]", "QIRO_LISTEN: invalid address \"[::1]\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Key + "=" + c.Value.value_or("(unset)"));
        ServerProcess server({.Env = {{c.Key, c.Value}}});
        EXPECT_EQ(server.waitExit(), 2);
        EXPECT_NE(server.err().find(c.InDiagnostic), std::string::npos) << server.err();
        // The first newline being the last byte means exactly one complete line. Empty output
        // would pass this check as well, since both sides are then npos; the search for the cause
        // above is what rules it out.
        EXPECT_EQ(server.err().find('\n'), server.err().size() - 1) << "one line";
        EXPECT_EQ(server.out(), "");
    }
}

// QIRO_LISTEN moves the public listener; unset, it is every address at 8080 as before.
TEST(StartupTest, TheListenAddressSetsWhereThePublicListenerListens) {
    // The empty host yields a value such as ":40000", the form without an address.
    for (std::string host : {"127.0.0.1", "[::1]", ""}) {
        SCOPED_TRACE(host.empty() ? ":port" : host);
        std::uint16_t port = freeLoopbackPort();
        ServerProcess server({.Env = {{"QIRO_LISTEN", host + ":" + std::to_string(port)}}});
        // The setting needs the brackets around an IPv6 address, the connecting client takes it
        // bare. The form without a host is tried over IPv4.
        std::string connectTo = host == "[::1]" ? "::1" : "127.0.0.1";
        bool up = false;
        // Polls the chosen port itself, for up to 500 tries with 20 ms between them, about 10
        // seconds. A server that has exited ends the wait early, and its stderr is then shown by
        // the assertion below.
        for (int i = 0; i < 500 && !up && !server.exited(); ++i) {
            try {
                // The constructor throws while nothing accepts on the port, so getting past it is
                // the sign that the server listens.
                Client probe(port, connectTo.c_str());
                up = true;
            } catch (const std::exception &) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        ASSERT_TRUE(up) << server.err();
        Client c(port, connectTo.c_str());
        // Asking for the close lets readAll run to the end of the stream instead of waiting on a
        // kept connection.
        c.send("GET /report HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(c.readAll().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        // A client without arguments goes to the default port. Its failure shows that the setting
        // moves the listener and does not add a second one.
        EXPECT_THROW({ Client probe8080; }, std::exception) << "nothing listens on 8080 meanwhile";
        EXPECT_EQ(server.err(), "");
    }
    // A port that is taken: the line names the address and the setting; status 1.
    std::uint16_t port = freeLoopbackPort();
    ServerProcess first({.Env = {{"QIRO_LISTEN", "127.0.0.1:" + std::to_string(port)}}});
    // The second server may start only once the first one accepts connections; otherwise the two
    // would race for the port and either could be the one that fails.
    for (int i = 0; i < 500; ++i) {
        try {
            Client probe(port);
            break;
        } catch (const std::exception &) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ServerProcess second({.Env = {{"QIRO_LISTEN", "127.0.0.1:" + std::to_string(port)}}});
    EXPECT_EQ(second.waitExit(), 1);
    EXPECT_EQ(second.err(), "qiro-web: cannot listen on 127.0.0.1:" + std::to_string(port) +
                                " (QIRO_LISTEN): Address already in use\n");
}

// The accepting side of the cases above: signs are allowed for the two thresholds, 0 is a valid
// idle count, and an empty QIRO_DB_WAIT_MS is no error, unlike an empty session secret.
TEST(StartupTest, SignedThresholdsAreAcceptedAndStartUpIsSilent) {
    ServerProcess server({.Env = {{"QIRO_USER_LOCK_THRESHOLD", "+3"},
                                  {"QIRO_IP_BAN_THRESHOLD", "-1"},
                                  {"QIRO_DB_MAX_OPEN", "64"},
                                  {"QIRO_DB_MAX_IDLE", "0"},
                                  {"QIRO_DB_WAIT_MS", ""},
                                  {"QIRO_DB_REUSE_STATEMENTS", "1"}}});
    ASSERT_TRUE(server.waitReady()) << server.err();
    EXPECT_EQ(server.out(), "");
    // The start's probe of the database runs beside serving; give it time to speak up.
    auto report = fetch(get("/report"));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->Status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.err(), "");
}

// A setting that works but leaves the service open gets one warning line, and the start
// goes on; a key of 32 bytes and a private listener on loopback get none.
TEST(StartupTest, WeakSettingsAreWarnedOfAndServingGoesOn) {
    // All cases name the same private port, which works because each server goes out of scope
    // before the next one starts.
    const std::string port = std::to_string(freeLoopbackPort());
    // The common tail of the address warnings, with the newline that ends the line; the cases put
    // the address and its kind in front of it.
    const std::string open = ": the private listener serves the dashboard and the metrics "
                             "without a login to whoever reaches it; use a loopback address "
                             "(127.0.0.1 or [::1])\n";
    struct Case {
        std::vector<std::pair<std::string, std::optional<std::string>>> Env;
        std::string Err;
    };
    const Case cases[] = {
        {{{"QIRO_SESSION_SECRET", "x"}},
         "qiro-web: warning: QIRO_SESSION_SECRET is 1 byte long; use a key of at least 32 random "
         "bytes\n"},
        {{{"QIRO_SESSION_SECRET", std::string(31, 'k')}},
         "qiro-web: warning: QIRO_SESSION_SECRET is 31 bytes long; use a key of at least 32 "
         "random bytes\n"},
        {{{"QIRO_SESSION_SECRET", std::string(32, 'k')},
          {"QIRO_METRICS_ADDR", "127.0.0.1:" + port}},
         ""},
        {{{"QIRO_METRICS_ADDR", "127.0.0.2:" + port}}, ""},
        {{{"QIRO_METRICS_ADDR", "[::1]:" + port}}, ""},
        {{{"QIRO_METRICS_ADDR", "0.0.0.0:" + port}},
         "qiro-web: warning: QIRO_METRICS_ADDR 0.0.0.0:" + port +
             " listens on every address of the host" + open},
        {{{"QIRO_METRICS_ADDR", "[::]:" + port}, {"QIRO_SESSION_SECRET", "short"}},
         "qiro-web: warning: QIRO_SESSION_SECRET is 5 bytes long; use a key of at least 32 random "
         "bytes\nqiro-web: warning: QIRO_METRICS_ADDR [::]:" +
             port + " listens on every address of the host" + open},
    };
    for (const Case &c : cases) {
        // Names only the first variable of the case, so a case must set at least one.
        SCOPED_TRACE(c.Env.front().first + "=" + c.Env.front().second.value_or(""));
        ServerProcess server({.Env = c.Env});
        ASSERT_TRUE(server.waitReady()) << server.err();
        auto report = fetch(get("/report"));
        ASSERT_TRUE(report);
        EXPECT_EQ(report->Status, 200);
        // The start's database probe runs beside serving, so stderr is compared only after a
        // pause; a late extra line would otherwise slip past the exact comparison.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(server.err(), c.Err);
    }
    // A database port that is no port: one line naming it, then serving goes on.
    for (std::string bad : {"33o6", "99999", "0"}) {
        SCOPED_TRACE("QIRO_DB_PORT=" + bad);
        ServerProcess server({.Env = {{"QIRO_DB_PORT", bad}}});
        ASSERT_TRUE(server.waitReady()) << server.err();
        auto page = fetch(get("/"));
        ASSERT_TRUE(page);
        EXPECT_EQ(page->Status, 200);
        // Only the beginning is fixed, since the server may go on to write more once it tries the
        // database.
        EXPECT_TRUE(server.err().starts_with(
            "qiro-web: warning: QIRO_DB_PORT \"" + bad +
            "\" is not a port (a whole number from 1 to 65535): no connection to the database "
            "can be made, and every login is refused\n"))
            << server.err();
    }
    // The reads' own port, when it is no port: its line, and the reads fail while the rest
    // is served; on the database's own server (the port defaults to QIRO_DB_PORT's) the
    // report is the one read where the writes go.
    {
        // Fetches the report without a read host as the reference, and stops that server before
        // the next one starts, because both serve on the same default port.
        ServerProcess plain;
        ASSERT_TRUE(plain.waitReady()) << plain.err();
        auto direct = fetch(get("/report"));
        ASSERT_TRUE(direct);
        plain.stop();
        ServerProcess server({.Env = {{"QIRO_DB_READ_HOST", "127.0.0.1"}}});
        ASSERT_TRUE(server.waitReady()) << server.err();
        auto report = fetch(get("/report"));
        ASSERT_TRUE(report);
        EXPECT_EQ(report->Status, 200);
        EXPECT_EQ(report->Body, direct->Body);
    }
    {
        // The front page still answers 200 while the report gives 503: a bad read port takes away
        // the reads, not the service.
        ServerProcess server(
            {.Env = {{"QIRO_DB_READ_HOST", "127.0.0.1"}, {"QIRO_DB_READ_PORT", "99999"}}});
        ASSERT_TRUE(server.waitReady()) << server.err();
        auto page = fetch(get("/"));
        ASSERT_TRUE(page);
        EXPECT_EQ(page->Status, 200);
        auto report = fetch(get("/report"));
        ASSERT_TRUE(report);
        EXPECT_EQ(report->Status, 503);
        EXPECT_TRUE(server.err().starts_with(
            "qiro-web: warning: QIRO_DB_READ_PORT \"99999\" is not a port (a whole number from "
            "1 to 65535): no connection to the database can be made, and the user page and the "
            "report fail\n"))
            << server.err();
    }
    // An address of one network of the host: said before the listener is opened, so it is
    // said even where the address is not the host's and the start then ends.
    ServerProcess server({.Env = {{"QIRO_METRICS_ADDR", "198.51.100.1:" + port}}});
    EXPECT_EQ(server.waitExit(), 1);
    EXPECT_TRUE(server.err().starts_with("qiro-web: warning: QIRO_METRICS_ADDR 198.51.100.1:" +
                                         port + " is not a loopback address" + open))
        << server.err();
}

TEST(StartupTest, PortInUseEndsWithStatusOneAndTheReason) {
    // Taken explicitly, because this test binds the service port itself before any ServerProcess
    // exists.
    qiro::testing::holdPortLock();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // SO_REUSEADDR lets the bind below succeed while connections of earlier tests still linger in
    // TIME_WAIT on the port.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(qiro::app::ServicePort);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // Listening matters, not just binding: on Linux a listening socket blocks the port even for
    // another socket that sets SO_REUSEADDR.
    ASSERT_EQ(::listen(fd, 1), 0);
    ServerProcess server;
    EXPECT_EQ(server.waitExit(), 1);
    EXPECT_EQ(server.out(), "");
    // With QIRO_LISTEN unset the message names the default as ":8080" and does not mention the
    // setting, unlike the message for a configured address.
    EXPECT_EQ(server.err(), "qiro-web: cannot listen on :8080: Address already in use\n");
    ::close(fd);
}

// The usage and the version are printed without serving (nothing else is needed for them).
TEST(StartupTest, HelpAndVersionPrintAndExit) {
    struct Case {
        std::string Arg;
        std::string Starts;
        int Status;
    };
    const Case cases[] = {{"--help", "usage: qiro-web [--help | --version]\n", 0},
                          {"-h", "usage: qiro-web", 0},
                          {"--version", "qiro-web 1.", 0},
                          {"--serve", "", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Arg);
        // The missing secret would end a normal start with status 2, so status 0 shows that the
        // options are handled before the settings are read.
        ServerProcess server({.Args = {c.Arg}, .Env = {{"QIRO_SESSION_SECRET", std::nullopt}}});
        EXPECT_EQ(server.waitExit(), c.Status);
        EXPECT_TRUE(server.out().starts_with(c.Starts)) << server.out();
        // Status 2 alone could also come from the missing secret; the exact text shows that the
        // argument was the cause. For this case the empty prefix above matches any stdout.
        if (c.Status == 2) {
            EXPECT_EQ(server.err(), "qiro-web: unknown argument \"--serve\" (qiro-web --help)\n");
        }
    }
}

// A thousand long-lived connection threads would each keep glibc's per-thread cache of freed
// blocks; the service runs with it off, executing itself once more with the setting, unless
// the environment already sizes that cache. (glibc rewrites the copy of GLIBC_TUNABLES that
// /proc shows, keeping only its first item, so the cases here have one item each; how longer
// values are extended is checked on the function itself.)
TEST(StartupTest, ServesWithThePerThreadCacheOffUnlessTheSettingIsGiven) {
    struct Case {
        std::optional<std::string> Given;
        bool StartedAgain; // the mark of the one new execution is already set
        std::string Expected;
    };
    // An empty value is treated like an unset one and gets the count of 0, while a count given by
    // the environment, here 3, is kept.
    const Case cases[] = {
        {std::nullopt, false, "glibc.malloc.tcache_count=0"},
        {"", false, "glibc.malloc.tcache_count=0"},
        {"glibc.malloc.tcache_count=3", false, "glibc.malloc.tcache_count=3"},
        // Never a second time, even where glibc would have dropped the setting.
        {std::nullopt, true, "(unset)"},
    };
    for (const auto &[given, startedAgain, expected] : cases) {
        SCOPED_TRACE("GLIBC_TUNABLES=" + given.value_or("(unset)") +
                     (startedAgain ? " after a new execution" : ""));
        ServerProcess server(
            {.Env = {{"GLIBC_TUNABLES", given},
                     {"QIRO_STARTED_AGAIN",
                      startedAgain ? std::optional<std::string>("1") : std::nullopt}}});
        // Executing a program anew keeps the process id, so the id taken before the server is
        // ready still leads to the right /proc entry afterwards.
        pid_t started = server.pid();
        ASSERT_TRUE(server.waitReady()) << server.err();
        EXPECT_EQ(server.pid(), started);
        // The entries of environ are separated by NUL bytes, hence the delimiter passed to
        // getline. The 15 characters cut off below are "GLIBC_TUNABLES=", and "(unset)" remains
        // when no entry matches.
        std::ifstream in("/proc/" + std::to_string(started) + "/environ", std::ios::binary);
        std::string entry, seen = "(unset)";
        while (std::getline(in, entry, '\0'))
            if (entry.rfind("GLIBC_TUNABLES=", 0) == 0)
                seen = entry.substr(15);
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(server.err(), "");
    }
}

// One qiro-web for the protocol tests below.
class ServerTest : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite, so the server and its log are common to all of
    // them.
    static void SetUpTestSuite() {
        server_ = new ServerProcess({.Env = {{"QIRO_ENV", "production"}}});
        ASSERT_TRUE(server_->waitReady()) << server_->err();
    }
    // Ends the server with the suite, which frees the port for servers that later tests start.
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // Its stdout holds the log of every test run so far. A new test should use a path that no
    // other test looks for.
    static ServerProcess *server_;
};
ServerProcess *ServerTest::server_ = nullptr;

// With X-Real-IP sent from loopback, the log shows that address and no port; without the field, as
// in the next test, it shows the peer with its port.
TEST_F(ServerTest, UnknownPathsGetThe404AnswerAndBothLogLines) {
    expectNotFound(fetch(get("/nothing", "X-Real-IP: 198.51.100.4\r\n")));
    std::string out = server_->out();
    EXPECT_NE(out.find("[web] Started GET /nothing for 198.51.100.4\n"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(
        out, std::regex(R"(\[web\] Completed 404 Not Found in [0-9.]+(ns|us|ms|s)\n)")))
        << out;
}

TEST_F(ServerTest, ThePeerIsLoggedAsPlainIpv4) {
    expectNotFound(fetch(get("/peer-check")));
    EXPECT_TRUE(std::regex_search(server_->out(),
                                  std::regex(R"(Started GET /peer-check for 127\.0\.0\.1:\d+\n)")))
        << server_->out();
}

TEST_F(ServerTest, ControlBytesInThePathCannotForgeLogLines) {
    // Decoded, the path holds a line feed, "[web] Completed 200 OK" and a carriage return. The log
    // must show the two control bytes as the visible text \x0a and \x0d, while printable
    // characters appear decoded.
    expectNotFound(fetch(get("/x%0a%5bweb%5d%20Completed%20200%20OK%0d")));
    std::string out = server_->out();
    EXPECT_NE(out.find("Started GET /x\\x0a[web] Completed 200 OK\\x0d for 127.0.0.1:"),
              std::string::npos)
        << out;
    // A forged entry would need a real newline in front of it, which is what this search looks
    // for.
    EXPECT_EQ(out.find("\n[web] Completed 200 OK"), std::string::npos) << out;
}

TEST_F(ServerTest, KeepsTheConnectionForSequentialAndPipelinedRequests) {
    Client c;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c.send(get("/seq" + std::to_string(i))));
        expectNotFound(c.readAnswer());
    }
    // Four requests go out in one write and must be answered in order. Only the last asks for the
    // close, so the first three also show that the connection is kept.
    ASSERT_TRUE(c.send(get("/p1") + get("/p2") + "HEAD /p3 HTTP/1.1\r\nHost: t\r\n\r\n" +
                       get("/p4", "Connection: close\r\n")));
    expectNotFound(c.readAnswer());
    expectNotFound(c.readAnswer());
    // The argument says that no body follows. The HEAD answer still announces 19 bytes, and a
    // reader that waited for them would swallow the start of the answer to /p4.
    auto head = c.readAnswer(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->Status, 404);
    EXPECT_EQ(head->header("Content-Length"), "19");
    auto last = c.readAnswer();
    expectNotFound(last);
    EXPECT_EQ(last->header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
}

TEST_F(ServerTest, HttpOneZeroClosesAfterTheAnswer) {
    Client c;
    // HTTP/1.0 needs no Host field, and without a request to keep the connection the close is the
    // default.
    ASSERT_TRUE(c.send("GET /old HTTP/1.0\r\n\r\n"));
    expectNotFound(c.readAnswer());
    EXPECT_TRUE(c.closedByPeer());
}

TEST_F(ServerTest, OptionsStarIsAnsweredWithoutThePipeline) {
    Client c;
    ASSERT_TRUE(c.send("OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n" + get("/after-options")));
    auto a = c.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->StatusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(a->header("Content-Length"), "0");
    EXPECT_TRUE(a->header("Date"));
    expectNotFound(c.readAnswer());
    // The search covers the whole shared log, so a test in this suite that gets an OPTIONS request
    // logged would break this one. The answer to the following request has been read by now, so a
    // line for OPTIONS would already be there.
    EXPECT_EQ(server_->out().find("OPTIONS"), std::string::npos) << server_->out();
}

TEST_F(ServerTest, UnparsableRequestsGetABare400AndTheClose) {
    // In turn: a request line without target and version, a field line without a colon, a percent
    // sign not followed by two hex digits, and a chunk size that is no hex number.
    for (std::string bad : {"BLAH\r\n\r\n", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
                            "GET /%g0 HTTP/1.1\r\nHost: t\r\n\r\n",
                            "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
                            "chunked\r\n\r\nzz\r\n"}) {
        Client c;
        ASSERT_TRUE(c.send(bad));
        if (bad.starts_with("POST")) {
            // The head is fine, the chunked body is not: the 404 comes, then the close.
            expectNotFound(c.readAnswer());
            EXPECT_TRUE(c.closedByPeer());
            continue;
        }
        // Comparing everything up to the close proves the answer bare: no Date, no Content-Length
        // and no body.
        EXPECT_EQ(c.readAll(), "HTTP/1.1 400 Bad Request\r\n\r\n") << bad;
    }
}

TEST_F(ServerTest, HeadsOverTheLimitGetABare413AndTheClose) {
    // Builds a head of exactly the given size, blank line included. Padding lines of 1000 bytes
    // plus the digits of their index are added while more than 1002 bytes are left, then one last
    // line fills the rest; its 7 subtracted bytes are "X: " and the two CRLFs. For 1052672 bytes,
    // 1049 padding lines leave 553, so the last value has 546 characters.
    auto withHead = [](std::size_t size) {
        std::string r = "GET /big-head HTTP/1.1\r\nHost: t\r\n";
        for (int i = 0; r.size() + 1000 + 2 < size; ++i)
            r += "X-Pad-" + std::to_string(i) + ": " + std::string(990, 'a') + "\r\n";
        r += "X: " + std::string(size - r.size() - 7, 'b') + "\r\n\r\n";
        EXPECT_EQ(r.size(), size);
        return r;
    };
    // The largest head accepted is 1048576 + 4096 = 1052672 bytes; the loop below starts one byte
    // above it.
    expectNotFound(fetch(withHead(1048576 + 4096)));

    for (std::size_t size : {std::size_t{1048576 + 4096 + 1}, std::size_t{2 * 1048576}}) {
        Client c;
        c.send(withHead(size)); // the server may stop reading early
        EXPECT_EQ(c.readAll(), "HTTP/1.1 413 Request Entity Too Large\r\n\r\n") << size;
    }
    // One field line of a head within the limit may be long, too.
    std::string address(900000, 'c');
    expectNotFound(fetch(get("/long-field", "X-Real-IP: " + address + "\r\n")));
    EXPECT_NE(server_->out().find("Started GET /long-field for " + address + "\n"),
              std::string::npos);
}

TEST_F(ServerTest, ExpectationsAreMetOnlyAsFarAsAStageReads) {
    // No stage reads this body: no 100, and since the client holds it back, the close.
    Client c;
    ASSERT_TRUE(c.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n"
                       "Expect: 100-continue\r\n\r\n"));
    // An interim 100 would arrive first and be read here in place of the 404, so this also shows
    // that none was sent.
    auto a = c.readAnswer();
    expectNotFound(a);
    EXPECT_EQ(a->header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());

    Client d;
    // An expectation other than 100-continue is refused with 417, and the connection ends.
    ASSERT_TRUE(d.send(get("/x", "Expect: 200-ok\r\n")));
    auto b = d.readAnswer();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->StatusLine, "HTTP/1.1 417 Expectation Failed");
    EXPECT_TRUE(d.closedByPeer());
}

TEST_F(ServerTest, AnUnreadBodyIsNotTakenForTheNextRequest) {
    Client c;
    // The body is itself a complete request, so a server that left it unread in the stream would
    // parse it as the next one.
    std::string smuggled = get("/smuggled");
    ASSERT_TRUE(c.send("POST /form HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                       std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled + get("/next")));
    expectNotFound(c.readAnswer());
    expectNotFound(c.readAnswer());
    ASSERT_TRUE(c.send(get("/third", "Connection: close\r\n")));
    expectNotFound(c.readAnswer());
    EXPECT_TRUE(c.closedByPeer());
    // Each path here gets the same 404, so the answers alone cannot tell which request was served;
    // the log can.
    EXPECT_EQ(server_->out().find("/smuggled"), std::string::npos) << server_->out();
}

// The pipeline's failure guard, end to end, with a server whose route fails.
class PanicTest : public ::testing::TestWithParam<const char *> {};

TEST_P(PanicTest, AFailingStageAnswers500WithTheReportAndServingGoesOn) {
    const bool development = std::string(GetParam()) == "development";
    // The parameter becomes QIRO_ENV, and each mode gets a fresh process of the binary whose /fail
    // route throws.
    ServerProcess server({.Binary = QIRO_PANIC_SERVER, .Env = {{"QIRO_ENV", GetParam()}}});
    ASSERT_TRUE(server.waitReady()) << server.err();
    Client c;
    ASSERT_TRUE(c.send(get("/fail")));
    auto a = c.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->StatusLine, "HTTP/1.1 500 Internal Server Error");
    // Development puts the failure into an HTML page, with the angle brackets of the message
    // escaped; production sends an empty body and reveals nothing of the cause.
    if (development) {
        EXPECT_EQ(a->header("Content-Type"), "text/html");
        EXPECT_NE(a->Body.find("<title>PANIC: stage failed &lt;here&gt;</title>"),
                  std::string::npos)
            << a->Body;
        EXPECT_NE(a->Body.find("<h1>PANIC</h1>"), std::string::npos);
    } else {
        EXPECT_EQ(a->header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(a->header("Content-Length"), "0");
        EXPECT_EQ(a->Body, "");
    }

    // The log carries the full report in both modes, with the message unescaped. After the message
    // come the source file with line and address, the function with the text of the throwing line,
    // any further frames, and the usual completion line. The path is matched as one run without
    // blanks, so a build directory with a space in its name would fail here, and a change to the
    // throw statement in panic_server.cpp must be repeated in the pattern.
    std::string out = server.out();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        out, m,
        std::regex(R"(\[web\] Started GET /fail for 127\.0\.0\.1:\d+\n)"
                   R"(\[web\] PANIC: stage failed <here>\n)"
                   R"((\S+panic_server\.cpp):\d+ \(0x[0-9a-f]+\)\n)"
                   R"(\tfailHere: throw std::runtime_error\("stage failed <here>"\);\n)"
                   R"((?:[^\n]*\n)*?)"
                   R"(\[web\] Completed 500 Internal Server Error in \S+\n)")))
        << out;

    // Sent on the same connection as the failed request: the 500 closes neither the connection nor
    // the server.
    ASSERT_TRUE(c.send(get("/ok")));
    auto ok = c.readAnswer();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->Status, 200);
    EXPECT_EQ(ok->Body, "ok");
    // The failure report goes to stdout with the rest of the log, so stderr stays empty.
    EXPECT_EQ(server.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, PanicTest, ::testing::Values("development", "production"));

} // namespace
} // namespace qiro::testing
