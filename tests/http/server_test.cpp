#include "http/server.hpp"

#include "http/blocking.hpp"
#include "http/fields.hpp"
#include "integration/server_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qiro::http {
namespace {

using testing::Answer;
using testing::Client;

// The letters repeat every 26 bytes, so a lost, repeated or shifted piece shows in a comparison
// unless the shift is a multiple of 26. Offset 1000, where /file starts, holds 'm', as 1000 % 26
// is 12.
std::string pattern(std::size_t n) {
    std::string s(n, 'x');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// A file of \p n pattern bytes, removed with its holder.
struct TempFile {
    explicit TempFile(std::size_t n) {
        Path = "/tmp/qiro-http-file-XXXXXX";
        // mkstemp replaces the X characters in place, so from here on Path holds the real name
        // that the destructor removes.
        int fd = ::mkstemp(Path.data());
        std::string data = pattern(n);
        // EXPECT and not ASSERT, since a fatal assertion returns from its function with a value,
        // which a constructor does not allow.
        EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(n));
        ::close(fd);
    }
    ~TempFile() { ::unlink(Path.c_str()); }
    std::string Path;
};

// Built at first use and removed when the process exits. It must be handed out by reference: a
// copy would delete the file when it is destroyed, while the original still names it.
TempFile &bigFile() {
    static TempFile f(200 * 1024);
    return f;
}

void writeAll(ResponseWriter &w, std::string_view s, std::size_t piece) {
    std::error_code ec;
    // substr shortens the last piece by itself: 102400 bytes in pieces of 1000 make 103 writes,
    // the last of 400 bytes. A piece of 0 would never advance.
    for (std::size_t i = 0; i < s.size(); i += piece)
        w.write(s.substr(i, piece), ec);
}

void sendFile(ResponseWriter &w, std::uint64_t offset, std::uint64_t len) {
    int fd = ::open(bigFile().Path.c_str(), O_RDONLY);
    std::error_code ec;
    // The descriptor stays with the caller, which closes it right after the call, so writeFile
    // must not need it once it has returned.
    w.writeFile(fd, offset, len, ec);
    ::close(fd);
}

// The test handler: the path picks what it does.
void handle(Request &req, ResponseWriter &w) {
    std::error_code ec;
    // A path without a branch, such as /nothing, leaves the writer untouched, and the framing test
    // expects a 200 with an empty body for it.
    const std::string &p = req.Path;
    if (p == "/small")
        w.write("hello", ec);
    else if (p == "/html")
        w.write("<!DOCTYPE html><p>hi</p>", ec);
    else if (p == "/typed") {
        w.headers().set("Content-Type", "application/x-test");
        w.write("<html>", ec);
    } else if (p == "/big")
        writeAll(w, pattern(100 * 1024), 1000);
    else if (p == "/declared") {
        w.headers().set("Content-Length", std::to_string(100 * 1024));
        writeAll(w, pattern(100 * 1024), 4096);
    } else if (p == "/short") {
        // Promises 10 bytes and delivers 3, for the test of a body that falls short of its
        // declared length.
        w.headers().set("Content-Length", "10");
        w.write("abc", ec);
    } else if (p == "/nocontent") {
        w.writeHead(204);
        w.write("dropped", ec);
    } else if (p == "/twice") {
        w.writeHead(201);
        w.writeHead(500);
        w.write("first", ec);
    } else if (p == "/file") {
        w.headers().set("Content-Length", std::to_string(150 * 1024));
        sendFile(w, 1000, 150 * 1024);
    } else if (p == "/file-chunked")
        sendFile(w, 0, 200 * 1024);
    else if (p == "/file-small")
        sendFile(w, 26, 52);
    else if (p == "/echo") {
        std::string body;
        char buf[1000];
        // The condition only guards against a request without a body reader; the loop ends through
        // the break. The bytes are appended before the end is tested, so data that arrives
        // together with an error is kept.
        while (req.Body) {
            std::size_t n = req.Body->read(buf, sizeof buf, ec);
            body.append(buf, n);
            if (n == 0 || ec)
                break;
        }
        w.write(req.Method + " " + body, ec);
    } else if (p == "/peer")
        w.write(req.PeerHost, ec);
    else if (p == "/header")
        w.write(req.header("X-Probe"), ec);
    else if (p == "/target")
        w.write(req.Path + "|" + req.RawQuery + "|" + (req.HasQuery ? "q" : "-"), ec);
    else if (p == "/inject") {
        w.headers().set("X-Note", "a\r\nX-Evil: 1");
        w.write("ok", ec);
    } else if (p == "/throw")
        throw std::runtime_error("handler failed");
}

// Redirects standard error into a file while it lives.
class StderrCapture {
  public:
    StderrCapture() {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        int fd = ::mkstemp(path_.data());
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::unlink(path_.c_str());
    }
    std::string text() const {
        std::ifstream in(path_);
        std::ostringstream s;
        s << in.rdbuf();
        return testing::withoutSanitizerNotes(s.str());
    }

  private:
    std::string path_ = "/tmp/qiro-http-stderr-XXXXXX";
    int saved_ = -1;
};

class ServerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = new Server(handle);
        // Port 0 lets the kernel choose a free port, which port() then reports. Listening before
        // the thread starts means a client can connect at once: its connection waits in the queue
        // until run() accepts it.
        ASSERT_FALSE(server_->listen(0));
        thread_ = new std::thread([] { server_->run(); });
    }
    static void TearDownTestSuite() {
        // stop() makes run() return, and only after the join may the server be deleted, since the
        // thread uses it until then.
        server_->stop();
        thread_->join();
        delete thread_;
        delete server_;
    }
    static std::uint16_t port() { return server_->port(); }
    // Uses a new connection for each request. A HEAD answer has to be announced through head,
    // because its Content-Length describes a body that never arrives and the reader would wait for
    // it.
    static Answer get(const std::string &request, bool head = false) {
        Client c(port());
        EXPECT_TRUE(c.send(request));
        auto a = c.readAnswer(head);
        EXPECT_TRUE(a.has_value()) << request;
        return a.value_or(Answer{});
    }

    static Server *server_;
    static std::thread *thread_;
};
Server *ServerTest::server_ = nullptr;
std::thread *ServerTest::thread_ = nullptr;

std::string req(std::string_view method, std::string_view target,
                std::string_view version = "HTTP/1.1", std::string_view extra = "") {
    // Each line in extra must bring its own CRLF, as the blank line that ends the head follows
    // directly. A body is appended to the result by the caller.
    return std::string(method) + " " + std::string(target) + " " + std::string(version) +
           "\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

TEST_F(ServerTest, FramesEachAnswerByWhatIsKnownWhenTheHandlerReturns) {
    struct Case {
        std::string Path;
        int Status;
        std::optional<std::string> Length; // Content-Length, none when absent
        bool Chunked;
        std::optional<std::string> Type;
        std::string Body;
    };
    const std::string big = pattern(100 * 1024);
    const std::string file = pattern(200 * 1024);
    // A short body is complete when the handler returns, so its length is known and sent. A longer
    // one has to start before that and goes out chunked, unless the handler declared the length,
    // as /declared and /file do.
    const Case cases[] = {
        {"/small", 200, "5", false, "text/plain; charset=utf-8", "hello"},
        {"/html", 200, "24", false, "text/html; charset=utf-8", "<!DOCTYPE html><p>hi</p>"},
        {"/typed", 200, "6", false, "application/x-test", "<html>"},
        {"/nothing", 200, "0", false, "text/plain; charset=utf-8", ""},
        {"/big", 200, std::nullopt, true, "text/plain; charset=utf-8", big},
        {"/declared", 200, "102400", false, "text/plain; charset=utf-8", big},
        {"/nocontent", 204, std::nullopt, false, std::nullopt, ""},
        {"/file", 200, "153600", false, "text/plain; charset=utf-8", file.substr(1000, 153600)},
        {"/file-chunked", 200, std::nullopt, true, "text/plain; charset=utf-8", file},
        {"/file-small", 200, "52", false, "text/plain; charset=utf-8", file.substr(26, 52)},
    };
    // All on one connection: each answer must leave it in step for the next.
    Client c(port());
    for (const auto &k : cases) {
        SCOPED_TRACE(k.Path);
        ASSERT_TRUE(c.send(req("GET", k.Path)));
        auto a = c.readAnswer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->Status, k.Status);
        EXPECT_EQ(a->header("Content-Length"), k.Length);
        EXPECT_EQ(a->Chunked, k.Chunked);
        EXPECT_EQ(a->header("Content-Type"), k.Type);
        EXPECT_TRUE(a->header("Date"));
        // HTTP/1.1 connections persist by default, so an answer that keeps the connection open
        // carries no Connection header.
        EXPECT_EQ(a->header("Connection"), std::nullopt);
        EXPECT_EQ(a->Body, k.Body);
    }
}

TEST_F(ServerTest, StatusLineCarriesTheStandardReasonPhrase) {
    auto a = get(req("GET", "/nocontent"));
    EXPECT_EQ(a.StatusLine, "HTTP/1.1 204 No Content");
}

TEST_F(ServerTest, HttpOneZeroAnswersCloseUnlessKeptAlive) {
    Client c(port());
    // HTTP/1.0 has no chunked coding, so a body of unknown length can only be ended by closing the
    // connection.
    ASSERT_TRUE(c.send(req("GET", "/big", "HTTP/1.0")));
    auto a = c.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->Chunked);
    EXPECT_EQ(a->header("Content-Length"), std::nullopt);
    EXPECT_EQ(a->Body, pattern(100 * 1024)); // ended by the close

    Client k(port());
    ASSERT_TRUE(k.send(req("GET", "/small", "HTTP/1.0", "Connection: keep-alive\r\n")));
    auto first = k.readAnswer();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->header("Connection"), "keep-alive");
    // Persistence is asked for per request in HTTP/1.0: this one leaves the header out, so the
    // connection closes after its answer.
    ASSERT_TRUE(k.send(req("GET", "/small", "HTTP/1.0")));
    auto second = k.readAnswer();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Body, "hello");
    EXPECT_TRUE(k.closedByPeer());
}

TEST_F(ServerTest, HeadAnswersCarryTheHeadOfTheGetAnswerOnly) {
    Client c(port());
    ASSERT_TRUE(c.send(req("HEAD", "/big") + req("HEAD", "/html") + req("GET", "/small")));
    auto big = c.readAnswer(true);
    ASSERT_TRUE(big);
    // A HEAD body is counted and not sent, which gives /big a length here although its GET answer
    // is chunked.
    EXPECT_EQ(big->header("Content-Length"), "102400");
    auto html = c.readAnswer(true);
    ASSERT_TRUE(html);
    EXPECT_EQ(html->header("Content-Type"), "text/html; charset=utf-8");
    auto small = c.readAnswer();
    ASSERT_TRUE(small);
    EXPECT_EQ(small->Body, "hello"); // no stray body bytes came before it
}

TEST_F(ServerTest, ShortDeclaredBodyClosesTheConnection) {
    Client c(port());
    ASSERT_TRUE(c.send(req("GET", "/short")));
    // Reads until the server closes. Were the connection kept, the client would take the first 7
    // bytes of the next answer for the missing part of this body.
    std::string raw = c.readAll();
    EXPECT_NE(raw.find("Content-Length: 10\r\n"), std::string::npos);
    EXPECT_TRUE(raw.ends_with("\r\n\r\nabc")) << raw;
}

TEST_F(ServerTest, SecondHeadIsIgnoredWithADiagnostic) {
    StderrCapture err;
    auto a = get(req("GET", "/twice"));
    EXPECT_EQ(a.Status, 201);
    EXPECT_EQ(a.Body, "first");
    std::string text = err.text();
    EXPECT_NE(text.find("superfluous"), std::string::npos) << text;
    // One line, after the local date and time.
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: )")))
        << text;
}

TEST_F(ServerTest, LineBreaksInHeaderValuesCannotAddHeaders) {
    auto a = get(req("GET", "/inject"));
    // If the line break in the value reached the wire as it is, the rest of the value would be
    // read as a header of its own.
    EXPECT_EQ(a.header("X-Evil"), std::nullopt);
    EXPECT_EQ(a.Body, "ok");
}

TEST_F(ServerTest, ContinueIsSentOnlyWhenTheBodyIsRead) {
    Client c(port());
    ASSERT_TRUE(
        c.send(req("POST", "/echo", "HTTP/1.1", "Content-Length: 5\r\nExpect: 100-continue\r\n")));
    // The body has not been sent yet, so the handler's first read is what must bring out the
    // interim answer; without it both sides would wait for each other.
    auto interim = c.readAnswer();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->StatusLine, "HTTP/1.1 100 Continue");
    ASSERT_TRUE(c.send("abcde"));
    auto a = c.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Body, "POST abcde");

    // A handler that never reads: no 100, and the held-back body cannot be skipped.
    Client d(port());
    ASSERT_TRUE(
        d.send(req("POST", "/small", "HTTP/1.1", "Content-Length: 5\r\nExpect: 100-continue\r\n")));
    auto b = d.readAnswer();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Status, 200);
    EXPECT_EQ(b->header("Connection"), "close");
    EXPECT_TRUE(d.closedByPeer());
}

TEST_F(ServerTest, OtherExpectationsGet417AndTheClose) {
    Client c(port());
    ASSERT_TRUE(c.send(req("GET", "/small", "HTTP/1.1", "Expect: something\r\n")));
    auto a = c.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->StatusLine, "HTTP/1.1 417 Expectation Failed");
    EXPECT_TRUE(c.closedByPeer());
}

TEST_F(ServerTest, UnreadBodiesDoNotDesynchroniseTheConnection) {
    Client c(port());
    std::string pipelined = req("POST", "/small", "HTTP/1.1", "Content-Length: 24\r\n") +
                            "GET /small HTTP/1.1\r\n\r\n" + // a body that looks like a request
                            req("POST", "/small", "HTTP/1.1", "Transfer-Encoding: chunked\r\n") +
                            "3\r\nabc\r\n0\r\n\r\n" + req("GET", "/peer");
    ASSERT_TRUE(c.send(pipelined));
    // Three requests must give exactly these answers in turn. If an unread body were taken for a
    // request, an additional "hello" would stand where the address is expected.
    for (const char *expected : {"hello", "hello", "127.0.0.1"}) {
        auto a = c.readAnswer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->Body, expected);
        EXPECT_EQ(a->header("Connection"), std::nullopt);
    }

    // Too much to drop: the answer goes out and the connection closes.
    Client big(port());
    // None of the announced bytes are ever sent, so the answer must come without waiting for them.
    ASSERT_TRUE(big.send(req("POST", "/small", "HTTP/1.1", "Content-Length: 10000000\r\n")));
    auto a = big.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Body, "hello");
    EXPECT_EQ(a->header("Connection"), "close");
}

TEST_F(ServerTest, BodiesAreReadWhateverTheirFraming) {
    Client c(port());
    ASSERT_TRUE(c.send(req("PUT", "/echo", "HTTP/1.1", "Transfer-Encoding: chunked\r\n") +
                       "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n" +
                       req("POST", "/echo", "HTTP/1.1", "Content-Length: 3\r\n") + "xyz" +
                       req("POST", "/echo")));
    // The third request has neither a length nor a transfer coding, which means an empty body, so
    // nothing follows the space after its method.
    for (const char *expected : {"PUT Wikipedia", "POST xyz", "POST "}) {
        auto a = c.readAnswer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->Body, expected);
    }
}

TEST_F(ServerTest, TargetsAreSplitAndDecoded) {
    struct Case {
        std::string Target, Body;
    };
    // The path is decoded, %74 being "t", while the query stays as it was sent. A bare "?" gives
    // an empty query that still counts as present, and the absolute form loses its scheme and
    // host.
    const Case cases[] = {
        {"/target", "/target||-"},
        {"/targe%74?a=%20b&c", "/target|a=%20b&c|q"},
        {"/target?", "/target||q"},
        {"http://example.com/target?x", "/target|x|q"},
    };
    for (const auto &k : cases)
        EXPECT_EQ(get(req("GET", k.Target)).Body, k.Body) << k.Target;
}

TEST_F(ServerTest, MalformedRequestsGetABare400AndTheClose) {
    for (std::string bad :
         {"NOT HTTP\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", "GET nopath HTTP/1.1\r\n\r\n",
          "GET / HTTP/2.0\r\n\r\n", "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
          "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
          // Framing a proxy in front could read otherwise: the body could pass for a request.
          "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
          "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
          "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nGET /small HTTP/1.1\r\n\r\n",
          "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
          "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n"
          "0\r\n\r\n"}) {
        Client c(port());
        ASSERT_TRUE(c.send(bad));
        // The whole stream is compared, so neither a header nor a second answer to the GET hidden
        // behind some of these heads would go unnoticed.
        EXPECT_EQ(c.readAll(), "HTTP/1.1 400 Bad Request\r\n\r\n") << bad;
    }
}

TEST_F(ServerTest, LeadingEmptyLinesAndLongFieldsAreRead) {
    Client c(port());
    // Some clients send stray line breaks after a body, so one before the first request and two
    // before the second must be skipped.
    ASSERT_TRUE(c.send("\r\n" + req("GET", "/small") + "\r\n\r\n" + req("GET", "/small")));
    for (int i = 0; i < 2; ++i) {
        auto a = c.readAnswer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->Body, "hello");
    }

    // A field beyond the 64 KiB a Beast header set holds is still one of the head's
    // fields; the first occurrence wins, whichever store holds it.
    std::string longValue(200000, 'v');
    struct Case {
        std::string Fields, Body;
    };
    // Names are compared without regard to case, so X-PROBE in the last row is the first
    // occurrence and wins over the short value after it.
    const Case cases[] = {
        {"X-Probe: " + longValue + "\r\n", longValue},
        {"X-Probe: short\r\nX-Probe: " + longValue + "\r\n", "short"},
        {"X-Other: 1\r\nX-PROBE: " + longValue + "\r\nX-Probe: short\r\n", longValue},
    };
    for (const auto &k : cases)
        EXPECT_EQ(get(req("GET", "/header", "HTTP/1.1", k.Fields)).Body, k.Body)
            << k.Fields.substr(0, 40);
}

TEST_F(ServerTest, FailureEscapingTheHandlerClosesWithoutAnAnswer) {
    StderrCapture err;
    Client c(port());
    ASSERT_TRUE(c.send(req("GET", "/throw")));
    // The handler threw before writing, so not even a status line may appear. readAll returns on
    // the close, which means the diagnostic read next must have been written before the socket was
    // closed.
    EXPECT_EQ(c.readAll(), "");
    std::string text = err.text();
    EXPECT_NE(text.find("127.0.0.1:"), std::string::npos) << text;
    EXPECT_NE(text.find("handler failed"), std::string::npos) << text;
    EXPECT_NE(text.find("server_test.cpp:"), std::string::npos) << text; // the stack
    EXPECT_EQ(get(req("GET", "/small")).Body, "hello");                  // still serving
}

TEST_F(ServerTest, IpSixClientsAreServedOnTheSameSocket) {
    Client c(port(), "::1");
    ASSERT_TRUE(c.send(req("GET", "/peer")));
    auto a = c.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Body, "::1");
}

// What comes back on \p fd after \p request has been sent and the sending side shut.
std::string converse(int fd, const std::string &request) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would end the
    // whole test program.
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    // Ends when the other side closes, so the caller relies on the server giving up its end of the
    // pair.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

TEST(ServeConnectionTest, ServesAConnectedSocketAsAnAcceptedConnection) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    StderrCapture err;
    // serveConnection takes over fds[1] and closes it, so the test closes only fds[0]. A Unix
    // socket has no IP address, so the peer's host and port are passed in and reappear in the
    // answer and the diagnostic.
    std::thread server([fd = fds[1]] { serveConnection(fd, "192.0.2.7", 4000, handle); });
    std::string out = converse(fds[0], req("GET", "/peer") + req("GET", "/small") +
                                           req("GET", "/throw") + req("GET", "/small"));
    // Joined before the checks, so the captured diagnostic is complete.
    server.join();
    ::close(fds[0]);
    // Both answers, kept alive in between; the failure ends the connection unanswered.
    std::regex answers(R"(HTTP/1\.1 200 OK\r\n[\s\S]*\r\n\r\n192\.0\.2\.7)"
                       R"(HTTP/1\.1 200 OK\r\n[\s\S]*\r\n\r\nhello)");
    EXPECT_TRUE(std::regex_match(out, answers)) << out;
    EXPECT_NE(err.text().find("192.0.2.7:4000: handler failed"), std::string::npos) << err.text();
}

TEST(ServeConnectionTest, APeerThatIsNoAddressIsRefusedAndTheSocketClosed) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The descriptor is taken over even when the call throws, so the test must not close fds[1]
    // itself.
    EXPECT_THROW(serveConnection(fds[1], "not-an-address", 1, handle), std::system_error);
    char c;
    EXPECT_EQ(::recv(fds[0], &c, 1, 0), 0); // the other end is closed
    ::close(fds[0]);
}

// The threads of the process right now.
int threadCount() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

// Counts the connections open: opened minus closed.
struct Counting : ConnectionObserver {
    std::atomic<int> &Open;
    explicit Counting(std::atomic<int> &open) : Open(open) {}
    void connectionOpened() override { ++Open; }
    void connectionClosed() override { --Open; }
};

// One event loop serves every connection: a handler's blocking work waits on the blocking
// pool without holding the loop, so another connection is answered meanwhile, and idle
// connections cost no thread. (A thread per connection made 200 idle ones 200 threads.)
TEST(LoopTest, BlockingWorkHoldsNoLoopAndIdleConnectionsNoThread) {
    std::atomic<bool> released{false};
    std::atomic<int> open{0};
    Server server([&](Request &req, ResponseWriter &w) {
        if (req.Path == "/block") {
            EXPECT_TRUE(runBlocking([&] {
                while (!released.load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }));
        }
        w.headers().set("Content-Type", "text/plain");
        w.writeHead(200);
        std::error_code ec;
        w.write(req.Path, ec);
    });
    server.setLoops(1);
    server.setBlockingThreads(2);
    Counting counting(open);
    server.setObserver(&counting);
    ASSERT_FALSE(server.listen("127.0.0.1", 0));
    std::thread serving([&] { server.run(); });
    {
        Client blocked(server.port());
        ASSERT_TRUE(blocked.send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Client other(server.port());
        ASSERT_TRUE(other.send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto fast = other.readAnswer();
        ASSERT_TRUE(fast);
        EXPECT_EQ(fast->Body, "/fast");
        EXPECT_FALSE(released.load());
        released.store(true);
        auto slow = blocked.readAnswer();
        ASSERT_TRUE(slow);
        EXPECT_EQ(slow->Body, "/block");
    }

    int before = threadCount();
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(std::make_unique<Client>(server.port()));
        ASSERT_TRUE(idle.back()->send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(idle.back()->readAnswer());
    }
    EXPECT_EQ(threadCount(), before) << "200 idle keep-alive connections";
    // Every coroutine ends with its connection before the process does.
    idle.clear();
    for (int i = 0; i < 500 && open.load() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(open.load(), 0);
    server.stop();
    serving.join();
}

// Work that waits in the blocking pool's queue past its limit is not run: runBlocking says
// so and the connection is answered at once, though the one thread is still held; the work
// given up on never runs later, and the pool serves the next work once free. (The queue
// had no bound: the second request waited for as long as the first held the thread.)
TEST(LoopTest, WorkWaitingPastTheQueueLimitIsNotRun) {
    std::atomic<bool> released{false};
    std::atomic<int> ran{0};
    Server server([&](Request &req, ResponseWriter &w) {
        std::error_code ec;
        if (req.Path == "/hold") {
            EXPECT_TRUE(runBlocking([&] {
                while (!released.load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }));
            w.write("held", ec);
            return;
        }
        bool done = runBlocking([&] { ++ran; });
        w.write(done ? "ran" : "not run", ec);
    });
    server.setLoops(1);
    server.setBlockingThreads(1);
    server.setBlockingWait(std::chrono::milliseconds(200));
    ASSERT_FALSE(server.listen("127.0.0.1", 0));
    std::thread serving([&] { server.run(); });
    Client holder(server.port());
    ASSERT_TRUE(holder.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Client queued(server.port());
    ASSERT_TRUE(queued.send("GET /queued HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto refused = queued.readAnswer();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->Body, "not run");
    EXPECT_FALSE(released.load());
    released.store(true);
    auto held = holder.readAnswer();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->Body, "held");
    ASSERT_TRUE(queued.send("GET /queued HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto served = queued.readAnswer();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->Body, "ran");
    EXPECT_EQ(ran.load(), 1) << "the work given up on ran after all";
    server.stop();
    serving.join();
}

// Resident kilobytes of the coroutines' stacks: the 256 KiB read-write mappings (each has
// its guard page beside it as a mapping of its own).
long stackResidentKb() {
    std::ifstream smaps("/proc/self/smaps");
    long total = 0;
    bool stack = false;
    for (std::string line; std::getline(smaps, line);) {
        unsigned long lo = 0, hi = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) == 3)
            stack = hi - lo == 256 * 1024 && std::string(perms) == "rw-p" &&
                    line.find('/') == std::string::npos;
        else if (stack && line.rfind("Rss:", 0) == 0)
            total += std::stol(line.substr(4));
    }
    return total;
}

// Touches \p depth KiB of the stack and gives a value that depends on all of it.
__attribute__((noinline)) unsigned deepSum(int depth) {
    volatile unsigned char frame[1024];
    for (std::size_t i = 0; i < sizeof frame; i += 64)
        frame[i] = static_cast<unsigned char>(i + depth);
    if (depth <= 1)
        return frame[64];
    unsigned below = deepSum(depth - 1);
    // Read after the call, so that the frame stays and the call is not made a loop.
    return below * 31 + frame[128];
}

// A connection that waits for its next request gives back its buffers and the stack pages
// it is not using, and then serves that request as if it had never waited: pipelined
// requests, the answer's headers and a deep request again all come out whole.
TEST(LoopTest, IdleConnectionsGiveMemoryBackAndServeOnUnchanged) {
    Server server([](Request &req, ResponseWriter &w) {
        std::error_code ec;
        w.headers().set("X-Path", req.Path);
        if (req.Path == "/deep")
            w.write(std::to_string(deepSum(128)), ec);
        else
            w.write(pattern(3000) + std::string(req.header("X-Probe")), ec);
    });
    server.setLoops(1);
    ASSERT_FALSE(server.listen("127.0.0.1", 0));
    std::thread serving([&] { server.run(); });
    const std::string deep = std::to_string(deepSum(128));
    long before = stackResidentKb();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<Client>(server.port()));
        ASSERT_TRUE(clients.back()->send("GET /deep HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto a = clients.back()->readAnswer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->Body, deep);
    }
    long busy = stackResidentKb() - before;
    // Past twice the loop's sweep period, every one of them has been asked.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    long idle = stackResidentKb() - before;
    // Under the address sanitizer the frames may live elsewhere, leaving nothing to see.
    if (busy > 20 * 64) {
        EXPECT_LT(idle, busy / 4) << "stack kB resident: " << busy << " busy, " << idle << " idle";
    }
    for (auto &c : clients) {
        ASSERT_TRUE(c->send("GET /deep HTTP/1.1\r\nHost: x\r\n\r\n"
                            "GET /other HTTP/1.1\r\nHost: x\r\nX-Probe: !\r\n\r\n"));
        auto first = c->readAnswer();
        auto second = c->readAnswer();
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->Body, deep);
        EXPECT_EQ(second->Body, pattern(3000) + "!");
        EXPECT_EQ(second->header("X-Path"), "/other");
    }
    clients.clear();
    server.stop();
    serving.join();
}

// More connections wait on one loop for their next request than may wait holding a read
// buffer: those past the limit wait without one, and every connection serves its next
// request, whichever way it waited.
TEST(LoopTest, ConnectionsPastTheBufferedWaitersServeOnAlike) {
    Server server([](Request &req, ResponseWriter &w) {
        std::error_code ec;
        w.write(req.Path, ec);
    });
    server.setLoops(1);
    ASSERT_FALSE(server.listen("127.0.0.1", 0));
    std::thread serving([&] { server.run(); });
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 300; ++i) {
        clients.push_back(std::make_unique<Client>(server.port()));
        ASSERT_TRUE(clients.back()->send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto a = clients.back()->readAnswer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->Body, "/first");
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const std::string path = "/next" + std::to_string(i);
        ASSERT_TRUE(clients[i]->send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto a = clients[i]->readAnswer();
        ASSERT_TRUE(a) << i;
        EXPECT_EQ(a->Body, path);
    }
    clients.clear();
    server.stop();
    serving.join();
}

// A server destroyed while connections are open ends them and its threads: idle keep-alive
// connections, one that sent half a head, one whose work sleeps on the blocking pool (that
// work runs to its end first) and one whose work there writes to a client that reads
// nothing (its writes fail). Every coroutine ends as when its client goes, each
// client sees its connection closed, and the process has the threads it had before.
// (The loops and the pool's threads were detached and served on after the server.)
TEST(LoopTest, DestroyingTheServerEndsItsConnectionsAndJoinsItsThreads) {
    int before = threadCount();
    std::atomic<bool> sleeping{false}, slept{false}, flooding{false};
    std::atomic<int> open{0};
    Counting counting(open);
    auto server = std::make_unique<Server>([&](Request &req, ResponseWriter &w) {
        if (req.Path == "/sleep") {
            EXPECT_TRUE(runBlocking([&] {
                sleeping.store(true);
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                slept.store(true);
            }));
        }
        if (req.Path == "/flood") { // far more than the socket's buffers take
            EXPECT_TRUE(runBlocking([&] {
                flooding.store(true);
                writeAll(w, std::string(64 << 20, 'f'), 64 << 10);
            }));
        }
        std::error_code ec;
        w.write(req.Path, ec);
    });
    server->setLoops(2);
    server->setBlockingThreads(3);
    server->setObserver(&counting);
    ASSERT_FALSE(server->listen("127.0.0.1", 0));
    std::thread serving([&] { server->run(); });

    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(std::make_unique<Client>(server->port()));
        ASSERT_TRUE(idle.back()->send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto a = idle.back()->readAnswer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->Body, "/x");
    }
    Client half(server->port());
    ASSERT_TRUE(half.send("GET /half HTTP/1.1\r\nHo"));
    Client sleeper(server->port());
    ASSERT_TRUE(sleeper.send("GET /sleep HTTP/1.1\r\nHost: x\r\n\r\n"));
    Client reader(server->port()); // that reads nothing of its answer
    ASSERT_TRUE(reader.send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n"));
    for (int i = 0; i < 500 && !(sleeping.load() && flooding.load()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(sleeping.load() && flooding.load());
    for (int i = 0; i < 500 && open.load() != 23; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(open.load(), 23);
    EXPECT_GT(threadCount(), before);

    server->stop();
    serving.join();
    server.reset();
    EXPECT_TRUE(slept.load()) << "the pool's work was cut short";
    EXPECT_EQ(open.load(), 0) << "coroutines left unended";
    EXPECT_EQ(threadCount(), before);
    for (auto &c : idle)
        EXPECT_FALSE(c->readAnswer());
    EXPECT_FALSE(half.readAnswer());
    EXPECT_FALSE(sleeper.readAnswer());
}

TEST(ServeTest, PortInUseIsReturnedAsAnError) {
    Server first([](Request &, ResponseWriter &) {});
    // Listening is enough to occupy the port, so the first server never has to run.
    ASSERT_FALSE(first.listen(0));
    // A returned error converts to true, so this expects the call to fail.
    EXPECT_TRUE(serve(first.port(), [](Request &, ResponseWriter &) {}));
}

} // namespace
} // namespace qiro::http
