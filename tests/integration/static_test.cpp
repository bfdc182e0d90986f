/*
 * Checks over real connections how the server hands out files from two public directories, the one
 * in its working directory taking precedence over the one beside it. A temporary tree is built and
 * one server started in it for the whole suite, with decoy files placed outside both directories.
 * Tests send raw requests and compare status, headers and body with the known file contents, and
 * some read only the log written after a mark. Because tree, server and log are shared, a test
 * that adds files must remove them again.
 */
#include "integration/server_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace qiro::testing {
namespace {

namespace fs = std::filesystem;

std::string request(std::string_view method, std::string_view target, std::string_view extra = "") {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" +
           std::string(extra) + "\r\n";
}

// 100 bytes that differ from their neighbours, so that a range shows where it lies.
std::string hundredBytes() {
    const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // 3 * 26 + 22 = 100, and the byte at offset i is the letter number i % 26, so bytes 5-6 must
    // read FG.
    return abc + abc + abc + abc.substr(0, 22);
}

void writeFile(const fs::path &path, const std::string &content) {
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the next request asks for it.
    std::ofstream(path, std::ios::binary) << content;
}

// The server runs in <root>/app with its own public/ and, beside it, <root>/public. Files
// are read anew on every request, so tests may add and remove them while it runs.
class StaticTest : public ::testing::Test {
  protected:
    // The whole tree has to stand before the server starts in app, since templates and its own
    // public directory are found from there.
    static void SetUpTestSuite() {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qiro-static-it-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = new fs::path(fs::canonical(tmpl));
        fs::path app = *root_ / "app";
        fs::create_directories(app);
        fs::copy(fs::path(QIRO_SOURCE_DIR) / "webapp/app/templates", app / "templates",
                 fs::copy_options::recursive);
        writeFile(front() / "hundred.bin", hundredBytes());
        writeFile(front() / "style.CSS", "body { color: red }\n");
        // Three files with different texts make a path mistake visible: the same name exists
        // inside the front directory and right above it, and secret.txt lies above both
        // directories.
        writeFile(front() / "app.conf", "front conf");
        writeFile(app / "app.conf", "SECRET above the directory");
        writeFile(*root_ / "secret.txt", "SECRET above both directories");
        // Names that must be encoded in a Location: a space, a question mark, a literal percent
        // sign, UTF-8, a hash and a byte that is not valid UTF-8.
        for (const char *dir : {"plain", "a b", "q?x", "p%41", "caf\xC3\xA9", "h#", "raw\xFF"})
            fs::create_directories(front() / dir);
        writeFile(back() / "back.txt", "from the second directory\n");
        fs::create_directories(back() / "backdir");
        // 5 MiB in a pattern that repeats every 251 bytes. As 251 is prime, a block of a
        // power-of-two size that is lost, doubled or misplaced does not line up with the pattern
        // and shows in a comparison.
        std::string big(5 * 1024 * 1024, '\0');
        for (std::size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>(i * 7 % 251);
        writeFile(front() / "big.bin", big);

        server_ = new ServerProcess({.Env = {{"QIRO_ENV", "production"}}, .WorkDir = app});
        ASSERT_TRUE(server_->waitReady()) << server_->err();
    }
    static void TearDownTestSuite() {
        // The server is stopped before its working directory is deleted, and root_ is freed last
        // because remove_all still needs it.
        delete server_;
        server_ = nullptr;
        fs::remove_all(*root_);
        delete root_;
        root_ = nullptr;
    }

    // Looked in first. Like back(), it dereferences root_ and works only between set-up and
    // tear-down of the suite.
    static fs::path front() { return *root_ / "app" / "public"; }
    static fs::path back() { return *root_ / "public"; }

    // The log written since \p from.
    static std::string logSince(std::size_t from) { return server_->out().substr(from); }

    // Shared by all tests of the suite and set only in SetUpTestSuite.
    static fs::path *root_;
    static ServerProcess *server_;
};
fs::path *StaticTest::root_ = nullptr;
ServerProcess *StaticTest::server_ = nullptr;

TEST_F(StaticTest, AnIndexInEitherDirectoryShadowsTheRootRoute) {
    // With no index file in either directory the request falls through to the route, which gives
    // the baseline for the two steps below.
    auto a = fetch(request("GET", "/"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Status, 200);
    EXPECT_NE(a->Body.find("action=\"/login\""), std::string::npos) << "the route's page";

    // The files are added in rising precedence, back and then front, so each new answer shows that
    // the newer file wins.
    writeFile(back() / "index.html", "<html>back index</html>");
    a = fetch(request("GET", "/"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Body, "<html>back index</html>");
    EXPECT_EQ(a->header("Content-Type"), "text/html; charset=utf-8");

    writeFile(front() / "index.html", "<html>front index</html>");
    std::size_t mark = server_->out().size();
    a = fetch(request("GET", "/"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Body, "<html>front index</html>");
    EXPECT_NE(logSince(mark).find("[web] [Static] Serving /index.html\n"), std::string::npos);

    // Left in place, the index files would hide the root route from any test that runs later or
    // from a repeated run.
    fs::remove(front() / "index.html");
    fs::remove(back() / "index.html");
}

TEST_F(StaticTest, AFileFromTheSecondDirectoryLogsThreeLines) {
    std::size_t mark = server_->out().size();
    auto a = fetch(request("GET", "/back.txt", "X-Real-IP: 192.0.2.7\r\n"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Status, 200);
    EXPECT_EQ(a->Body, "from the second directory\n");
    EXPECT_EQ(a->header("Content-Type"), "text/plain; charset=utf-8");
    // regex_match has to cover the whole text since the mark, so a fourth line or a different
    // order fails, which a search would not notice.
    EXPECT_TRUE(std::regex_match(logSince(mark),
                                 std::regex("\\[web\\] Started GET /back.txt for 192.0.2.7\n"
                                            "\\[web\\] \\[Static\\] Serving /back.txt\n"
                                            "\\[web\\] Completed 200 OK in [0-9.]+(ns|us|ms|s)\n")))
        << logSince(mark);
}

TEST_F(StaticTest, DirectoriesWithoutTheirSlashAreRedirectedEncoded) {
    struct Case {
        std::string Target;   // as sent
        std::string Location; // expected
    };
    // The path is decoded to find the directory and encoded again for Location, while the query is
    // passed on as sent. /p%2541 names the directory p%41 and must come back as %2541, or the next
    // request would look for pA. A leading // is reduced to one slash, because a browser would
    // take //plain/ for a host name.
    const Case cases[] = {
        {"/plain?a=1&b=%20", "/plain/?a=1&b=%20"},
        {"/a%20b", "/a%20b/"},
        {"/q%3Fx?y", "/q%3Fx/?y"},
        {"/p%2541", "/p%2541/"},
        {"/caf%C3%A9", "/caf%C3%A9/"},
        {"/h%23", "/h%23/"},
        {"/raw%FF", "/raw%FF/"},
        {"//plain", "/plain/"},
        {"/backdir", "/backdir/"},
    };
    for (const Case &c : cases) {
        auto a = fetch(request("GET", c.Target));
        ASSERT_TRUE(a) << c.Target;
        EXPECT_EQ(a->Status, 302) << c.Target;
        EXPECT_EQ(a->header("Location"), c.Location) << c.Target;
        EXPECT_EQ(a->header("Content-Type"), "text/html; charset=utf-8") << c.Target;
        // The link in the body holds the same address escaped for HTML: ?a=1&b=%20 appears there
        // as ?a=1&amp;b=%20.
        EXPECT_EQ(a->Body, "<a href=\"" + std::regex_replace(c.Location, std::regex("&"), "&amp;") +
                               "\">Found</a>.\n\n")
            << c.Target;
    }
    // With the slash and no index inside, the request goes on to the route table.
    for (const char *target : {"/plain/", "/backdir/"}) {
        auto a = fetch(request("GET", target));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->Status, 404) << target;
    }
}

TEST_F(StaticTest, OtherMethodsAndStrayPathsDoNotReachFilesOutside) {
    struct Case {
        std::string Method, Target;
        int Status;
        std::string Body;
    };
    // Dot segments stop at the root, so /../app.conf means /app.conf and yields the front file,
    // not the one above it. A path with %00 must match nothing; cut at the NUL as a C string, it
    // would name app.conf. A POST is not served from files even where the name exists.
    const Case cases[] = {
        {"POST", "/hundred.bin", 404, "404 page not found\n"},
        {"GET", "/../app.conf", 200, "front conf"},
        {"GET", "/%2e%2e/app.conf", 200, "front conf"},
        {"GET", "/plain/../../app.conf", 200, "front conf"},
        {"GET", "/app.conf%00", 404, "404 page not found\n"},
        {"GET", "/app.conf%00.png", 404, "404 page not found\n"},
        {"GET", "http://t/../../app.conf", 200, "front conf"},
        // Nothing above either directory: not app/app.conf, not secret.txt beside them.
        {"GET", "/../secret.txt", 404, "404 page not found\n"},
        {"GET", "/%2e%2e/%2e%2e/secret.txt", 404, "404 page not found\n"},
        {"GET", "/.%2e/.%2E/secret.txt", 404, "404 page not found\n"},
        {"GET", "/..%2f..%2fsecret.txt", 404, "404 page not found\n"},
        {"GET", "/backdir/../../secret.txt", 404, "404 page not found\n"},
        // Joined naively, app/public/../../public/back.txt would be the second directory's.
        {"GET", "/%2e%2e%2f%2e%2e%2fpublic/back.txt", 404, "404 page not found\n"},
        // Decoded once only: these name files called "%2e%2e" and "..\\secret.txt".
        {"GET", "/%252e%252e/app.conf", 404, "404 page not found\n"},
        {"GET", "/%252e%252e%252fsecret.txt", 404, "404 page not found\n"},
        {"GET", "/..%5c..%5csecret.txt", 404, "404 page not found\n"},
        {"GET", "/..\\..\\secret.txt", 404, "404 page not found\n"},
        {"GET", "/%c0%ae%c0%ae/app.conf", 404, "404 page not found\n"},
        {"GET", "/../secret.txt%00", 404, "404 page not found\n"},
        {"HEAD", "/../../app.conf", 200, ""},
    };
    for (const Case &c : cases) {
        // For HEAD, fetch is told not to expect the body that Content-Length announces.
        auto a = fetch(request(c.Method, c.Target), c.Method == "HEAD");
        ASSERT_TRUE(a) << c.Target;
        EXPECT_EQ(a->Status, c.Status) << c.Method << " " << c.Target;
        EXPECT_EQ(a->Body, c.Body) << c.Method << " " << c.Target;
        // A HEAD answer has no body to compare, so the length must give the wrong file away: the
        // decoy has 26 bytes, the front file 10. An answer without the header passes, as an empty
        // optional differs from any value.
        EXPECT_NE(a->header("Content-Length"), "26") << "the size of app/app.conf";
    }
    EXPECT_FALSE(std::regex_search(server_->out(), std::regex("Serving [^\n]*secret")))
        << "never served";
}

// A 304 and a HEAD answer carry no body: the next answer on the same connection must start
// right after their heads.
TEST_F(StaticTest, NotModifiedAndHeadAnswersEndAtTheirHeads) {
    Client c;
    ASSERT_TRUE(c.send(request("GET", "/hundred.bin")));
    auto full = c.readAnswer();
    ASSERT_TRUE(full);
    std::string lastModified = full->header("Last-Modified").value_or("");
    EXPECT_TRUE(std::regex_match(lastModified,
                                 std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                                            "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                            "[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-5][0-9] GMT")))
        << lastModified;

    std::size_t mark = server_->out().size();
    // The date is sent back exactly as received. It holds whole seconds while a file time may have
    // a fraction, so the comparison must not count that fraction as a later change.
    ASSERT_TRUE(
        c.send(request("GET", "/hundred.bin", "If-Modified-Since: " + lastModified + "\r\n")));
    auto a = c.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->StatusLine, "HTTP/1.1 304 Not Modified");
    EXPECT_FALSE(a->header("Content-Type"));
    EXPECT_FALSE(a->header("Content-Length"));
    EXPECT_NE(logSince(mark).find("[web] Completed 304 Not Modified in "), std::string::npos);

    // Reading a complete answer here also proves the 304 ended at its head; stray body bytes would
    // stand before this status line.
    ASSERT_TRUE(c.send(request("GET", "/hundred.bin", "If-None-Match: *\r\n")));
    a = c.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Status, 200);
    EXPECT_EQ(a->Body, hundredBytes());

    ASSERT_TRUE(c.send(request("HEAD", "/hundred.bin")));
    auto head = c.readAnswer(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->Status, 200);
    // HEAD has to announce the same values as the GET at the start, including the length of the
    // body it leaves out.
    for (const char *name : {"Content-Type", "Content-Length", "Last-Modified", "Accept-Ranges"})
        EXPECT_EQ(head->header(name), full->header(name)) << name;

    ASSERT_TRUE(c.send(request("GET", "/style.CSS")));
    a = c.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Status, 200);
    // The upper-case extension is expected to give text/plain here, not text/css.
    EXPECT_EQ(a->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a->Body, "body { color: red }\n");
}

TEST_F(StaticTest, ByteRangesOnTheWire) {
    const std::string content = hundredBytes();
    // Asks for the first byte 2001 times: tiny ranges whose sum still exceeds the 100 bytes of the
    // file.
    std::string thousands = "bytes=0-0";
    for (int i = 0; i < 2000; ++i)
        thousands += ",0-0";
    struct Case {
        std::string Range;
        int Status;
        const char *ContentRange;
        std::string Body;
    };
    // Ranges that add up to more than the file are dropped and the whole file is sent with 200:
    // 0-59 and 50-99 make 60 + 50 = 110. An end beyond the file is cut to 99, and a suffix longer
    // than the file means all of it, still as 206. 18446744073709551616 is 2^64, which would wrap
    // to 0 in 64-bit arithmetic; 9223372036854775807 is the largest signed value, where adding 1
    // overflows.
    const Case cases[] = {
        {"bytes=0-9", 206, "bytes 0-9/100", content.substr(0, 10)},
        {"bytes=-10", 206, "bytes 90-99/100", content.substr(90)},
        {"bytes=x", 416, "", "invalid range\n"},
        {"bytes=0-59,50-99", 200, "", content},
        // Abusive headers: more bytes asked for than the file holds, numbers beyond any
        // offset, a last byte at the top of the range, a suffix longer than the file.
        {thousands, 200, "", content},
        {"bytes=0-99,0-99,0-", 200, "", content},
        {"bytes=0-99999999999999999999", 416, "", "invalid range\n"},
        {"bytes=99999999999999999999-", 416, "", "invalid range\n"},
        {"bytes=-99999999999999999999", 416, "", "invalid range\n"},
        {"bytes=0-18446744073709551616", 416, "", "invalid range\n"},
        {"bytes=50-9223372036854775807", 206, "bytes 50-99/100", content.substr(50)},
        {"bytes=-9223372036854775807", 206, "bytes 0-99/100", content},
    };
    for (const Case &c : cases) {
        auto a = fetch(request("GET", "/hundred.bin", std::string("Range: ") + c.Range + "\r\n"));
        ASSERT_TRUE(a) << c.Range;
        EXPECT_EQ(a->Status, c.Status) << c.Range;
        // A missing Content-Range is compared as empty text, so the empty entries in the table
        // demand its absence.
        EXPECT_EQ(a->header("Content-Range").value_or(""), c.ContentRange) << c.Range;
        EXPECT_EQ(a->Body, c.Body) << c.Range;
    }

    Client conn;
    // Two ranges of 2 bytes each stay below the file size, so both are sent as parts of one
    // multipart body.
    ASSERT_TRUE(conn.send(request("GET", "/hundred.bin", "Range: bytes=0-1,5-6\r\n")));
    auto a = conn.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Status, 206);
    std::string type = a->header("Content-Type").value_or("");
    const std::string prefix = "multipart/byteranges; boundary=";
    // Must stop the test on a mismatch: substr with a start beyond the end of a shorter type would
    // throw.
    ASSERT_EQ(type.substr(0, prefix.size()), prefix);
    // The boundary is taken from the header, not fixed here; the body must use the same one before
    // each part and, with two more dashes, at the end.
    std::string b = type.substr(prefix.size());
    EXPECT_EQ(a->Body, "--" + b +
                           "\r\nContent-Range: bytes 0-1/100\r\nContent-Type: "
                           "application/octet-stream\r\n\r\nAB\r\n--" +
                           b +
                           "\r\nContent-Range: bytes 5-6/100\r\nContent-Type: "
                           "application/octet-stream\r\n\r\nFG\r\n--" +
                           b + "--\r\n");
    // The declared length was exactly what came: the connection serves the next request.
    ASSERT_TRUE(conn.send(request("GET", "/back.txt")));
    auto next = conn.readAnswer();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Body, "from the second directory\n");

    // Thousands of overlapping ranges within the size of a larger file: one part each, and the
    // connection goes on after the last.
    std::string many = "bytes=0-0";
    // Runs through 1-2, 2-3 up to 6-7 and 0-1 again. Together with the first range that is 1 +
    // 4999 * 2 = 9999 bytes, far below the 5 MiB of the file, so the ranges are honoured and not
    // replaced by the whole file.
    for (int i = 1; i < 5000; ++i)
        // Appended: gcc 12's -O3 -Wrestrict misreads "," + std::to_string(...).
        many.append(",")
            .append(std::to_string(i % 7))
            .append("-")
            .append(std::to_string(i % 7 + 1));
    ASSERT_TRUE(conn.send(request("GET", "/big.bin", "Range: " + many + "\r\n")));
    auto parts = conn.readAnswer();
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->Status, 206);
    std::size_t count = 0;
    // Counts one header per part. The file bytes sent cannot add a false match: offsets 0 to 7
    // hold the values 0 to 49, and no letter is among them.
    for (std::size_t at = parts->Body.find("Content-Range: "); at != std::string::npos;
         at = parts->Body.find("Content-Range: ", at + 1))
        ++count;
    EXPECT_EQ(count, 5000u);
    // An answer to this proves that the length declared for the 5000 parts was exact.
    ASSERT_TRUE(conn.send(request("GET", "/back.txt")));
    next = conn.readAnswer();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Body, "from the second directory\n");
}

TEST_F(StaticTest, ALargeFileIsSentWholeWithItsLength) {
    std::ifstream in(front() / "big.bin", std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Client c;
    ASSERT_TRUE(c.send(request("GET", "/big.bin")));
    auto a = c.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->Chunked);
    EXPECT_EQ(a->header("Content-Length"), std::to_string(expected.size()));
    // Compared inside EXPECT_TRUE so that a failure does not print two texts of 5 MiB.
    EXPECT_TRUE(a->Body == expected) << "the body differs from the file";

    ASSERT_TRUE(c.send(request("HEAD", "/big.bin")));
    auto head = c.readAnswer(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("Content-Length"), std::to_string(expected.size()));

    // The ten bytes lie across the 4 MiB mark at 4194304, four before it and six from it on. The
    // request follows the HEAD on the same connection, so it also shows that no body was sent for
    // that.
    ASSERT_TRUE(c.send(request("GET", "/big.bin", "Range: bytes=4194300-4194309\r\n")));
    a = c.readAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Status, 206);
    EXPECT_EQ(a->Body, expected.substr(4194300, 10));
}

} // namespace
} // namespace qiro::testing
