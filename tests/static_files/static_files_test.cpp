/*
 * Checks the static file stage by what a client would receive. The fixture builds a directory tree
 * under /tmp with fixed modification times, and run() sends a request through a new pipeline with
 * two static stages and one route, then returns status, headers, body and the stage's log lines as
 * an Answer. Bodies differ from file to file where it matters, so the text alone shows which
 * directory, or the route table, gave the answer. The last test also watches the in-memory file
 * copies, which needs a real wait and therefore takes over three seconds.
 */
#include "static_files/static_files.hpp"

#include "static_files/file_cache.hpp"

#include "http/fields.hpp"
#include "http/memory_response_writer.hpp"
#include "http/response_writer.hpp"
#include "web/environment.hpp"
#include "web/pipeline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using qiro::http::MemoryResponseWriter;
using qiro::http::Request;
using qiro::static_files::makeStaticFiles;
using qiro::static_files::StaticFiles;
using qiro::web::Pipeline;
using qiro::web::RequestLog;

// The HTTP dates spelled out in the tests are computed from this second, so changing it means
// changing those strings too.
constexpr std::time_t FileTime = 1700000000; // Tue, 14 Nov 2023 22:13:20 GMT

// Offset i holds the letter 'A' + i % 26, so a slice taken from the wrong place shows: offsets 0
// and 1 are "AB", and 98 and 99 are "UV" (98 % 26 = 20).
std::string hundredBytes() {
    std::string s;
    for (int i = 0; i < 100; ++i)
        s += static_cast<char>('A' + i % 26);
    return s;
}

// Creates missing parent directories and replaces a file that already exists, so tests also use it
// to rewrite a file in place.
void writeFile(const fs::path &path, const std::string &content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    // A fixed time, half a second past a whole one, so that the one-second rule shows.
    struct timespec times[2] = {{FileTime, 500000000}, {FileTime, 500000000}};
    // Must come after the write: the temporary stream is flushed and closed at the end of its own
    // statement, and a later write would set the modification time to the present. A failed ASSERT
    // returns from this function only, not from the calling test.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// What one request produced, copied out of the writer so that it outlives the pipeline.
struct Answer {
    int Status = 0;
    qiro::http::Fields Headers;
    std::string Body;
    std::vector<std::string> StaticLines; ///< the "[Static]" lines of the log

    // An absent field and an empty one both give "", so a test that means "not sent" has to use
    // has().
    std::string header(std::string_view name) const {
        auto it = Headers.find(name);
        return it == Headers.end() ? std::string() : std::string(it->value());
    }
    bool has(std::string_view name) const { return Headers.find(name) != Headers.end(); }
};

// The tree: <root>/app is the start directory, <root>/app/public the front directory and
// <root>/public the one beside it; <root>/app/app.conf lies above the front directory.
class StaticFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qiro-static-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        // mkdtemp has replaced the X's in tmpl itself. Symbolic links are resolved here because a
        // test compares these paths, as text, with ones derived from the current directory.
        root_ = fs::canonical(tmpl);
        front_ = root_ / "app" / "public";
        back_ = root_ / "public";
        writeFile(front_ / "index.html", "<html>front index</html>");
        writeFile(front_ / "hundred.png", hundredBytes());
        writeFile(front_ / "style.CSS", "body { color: red }\n");
        writeFile(front_ / "page", "<!DOCTYPE html><p>no extension</p>");
        writeFile(front_ / "empty.png", "");
        writeFile(front_ / "app.conf", "front conf");
        writeFile(front_ / "docs" / "index.html", "<p>docs</p>");
        writeFile(front_ / "both.html", "front copy");
        fs::create_directories(front_ / "sub");
        fs::create_directories(front_ / "a b");
        // A directory carrying the index file's name, to show that such an index is not served.
        fs::create_directories(front_ / "dirindex" / "index.html");
        // Has the same name as the file in the front directory but other content, so a path that
        // climbed out of that directory would show in the body.
        writeFile(root_ / "app" / "app.conf", "SECRET above the directory");
        writeFile(back_ / "back.html", "<p>back</p>");
        writeFile(back_ / "both.html", "back copy");
        writeFile(back_ / "index.html", "<html>back index</html>");
        fs::create_directories(root_ / "empty");
    }
    void TearDown() override { fs::remove_all(root_); }

    // A pipeline as the service builds it: front static stage, a second static stage,
    // and a route for GET "/" that names itself.
    Answer run(Request req, const fs::path &front, const fs::path &back) {
        // Declared before the log because the log's callback holds a reference to it and must not
        // outlive it.
        Answer a;
        RequestLog log([&a](std::string_view line) {
            if (line.find("[Static]") != std::string_view::npos)
                a.StaticLines.emplace_back(line);
        });
        // Built anew for each request, so no stage or route carries over from one run to the next.
        Pipeline pipeline(log);
        pipeline.addStage(qiro::web::makeRequestLogStage());
        pipeline.addStage(qiro::web::makeFailureGuard());
        // The order of these two calls matters: the stage added first gets the request first, and
        // the second sees only what the first passed on.
        pipeline.addStage(makeStaticFiles(front.string()));
        pipeline.addStage(makeStaticFiles(back.string()));
        // The one route there is, so any other request that both static stages pass on ends as
        // "404 page not found".
        pipeline.routes().registerRoute("GET", "/", [](qiro::web::RequestContext &ctx) {
            ctx.response().sendBody("route of /");
        });
        // get() fills in only Path; a test that needs a different Target can set it beforehand and
        // it is kept.
        if (req.Target.empty())
            req.Target = req.Path;
        MemoryResponseWriter writer;
        pipeline.handle(req, writer);
        a.Status = writer.status();
        a.Headers = writer.sentHeaders();
        a.Body = writer.body();
        return a;
    }
    // The second directory is deliberately spelled with "..", so the ordinary tests also cover a
    // directory path that is not in its shortest form.
    Answer run(Request req) { return run(std::move(req), front_, root_ / "app" / ".." / "public"); }

    // The path goes in as it stands, without percent-decoding, so it represents the path after the
    // server has decoded it.
    static Request get(std::string path, std::string method = "GET") {
        Request r;
        r.Method = std::move(method);
        r.Path = std::move(path);
        return r;
    }
    // Works on its own copy of the request, so the caller's stays unchanged and calls can be
    // nested to add several headers.
    static Request withHeader(Request r, std::string_view name, std::string_view value) {
        r.headers().set(name, value);
        return r;
    }

    fs::path root_, front_, back_;
};

TEST_F(StaticFilesTest, RelativeDirectoriesAreTakenFromTheStartDirectory) {
    fs::path old = fs::current_path();
    // The current directory belongs to the whole process, so it is changed just long enough to
    // load the environment and then put back.
    fs::current_path(root_ / "app");
    std::string error;
    qiro::web::Environment env;
    ASSERT_TRUE(qiro::web::loadEnvironment(env, error)) << error;
    fs::current_path(old);
    // The start directory read at start counts, wherever the process has moved since.
    EXPECT_EQ(StaticFiles("public", env.StartDirectory).directory(), front_.string());
    // With <root>/app as the start directory, ".." leads to <root>, which gives <root>/public.
    EXPECT_EQ(StaticFiles("../public", env.StartDirectory).directory(), back_.string());
    // An absolute path ignores the start directory, but is still tidied: the "." element and the
    // trailing slash go.
    EXPECT_EQ(StaticFiles("/srv/./www/", env.StartDirectory).directory(), "/srv/www");
}

TEST_F(StaticFilesTest, IndexOfEitherDirectoryShadowsTheRoute) {
    Answer a = run(get("/"));
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.Body, "<html>front index</html>");
    EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
    // The log names the index file that was chosen, not the "/" that was requested.
    EXPECT_EQ(a.StaticLines, std::vector<std::string>{"[web] [Static] Serving /index.html\n"});

    // With no index in the first directory the request moves on to the second; with none in
    // either, as in the next case, the route finally gets its turn.
    a = run(get("/"), root_ / "empty", back_);
    EXPECT_EQ(a.Body, "<html>back index</html>");

    a = run(get("/"), root_ / "empty", root_ / "empty");
    EXPECT_EQ(a.Body, "route of /");
    EXPECT_TRUE(a.StaticLines.empty());
}

TEST_F(StaticFilesTest, FrontDirectoryComesFirstAndTheSecondServesTheRest) {
    Answer a = run(get("/both.html"));
    EXPECT_EQ(a.Body, "front copy");
    a = run(get("/back.html"));
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.Body, "<p>back</p>");
    // Exactly one line: the front stage, which lacked the file, passes the request on without
    // logging.
    EXPECT_EQ(a.StaticLines, std::vector<std::string>{"[web] [Static] Serving /back.html\n"});
}

TEST_F(StaticFilesTest, DirectoriesRedirectOrServeTheirIndex) {
    Request r = get("/sub");
    r.RawQuery = "a=1&b=%20";
    r.HasQuery = true;
    Answer a = run(r);
    EXPECT_EQ(a.Status, 302);
    // The query is carried over byte for byte, so "%20" is not encoded again. In the HTML body the
    // same address has its "&" written as "&amp;".
    EXPECT_EQ(a.header("Location"), "/sub/?a=1&b=%20");
    EXPECT_EQ(a.Body, "<a href=\"/sub/?a=1&amp;b=%20\">Found</a>.\n\n");
    EXPECT_TRUE(a.StaticLines.empty());

    a = run(get("/a b"));
    // The decoded path has to be encoded again for the header, so the space becomes "%20".
    EXPECT_EQ(a.header("Location"), "/a%20b/");
    a = run(get("/sub", "HEAD"));
    EXPECT_EQ(a.Status, 302);
    EXPECT_EQ(a.Body, "");

    a = run(get("/docs/"));
    EXPECT_EQ(a.Body, "<p>docs</p>");
    EXPECT_EQ(a.StaticLines, std::vector<std::string>{"[web] [Static] Serving /docs/index.html\n"});

    // A file named with a trailing "/" is still that file.
    a = run(get("/app.conf/"));
    EXPECT_EQ(a.Body, "front conf");
    EXPECT_EQ(a.StaticLines, std::vector<std::string>{"[web] [Static] Serving /app.conf/\n"});

    // No index inside, or an index that is itself a directory, or nothing at all: the
    // route table answers.
    for (const std::string &path : std::vector<std::string>{
             "/sub/", "/dirindex/", "/missing/", "/docs/missing/", std::string("/docs\0/", 7)}) {
        // The explicit length 7 keeps the NUL byte in the last path; built from the literal alone,
        // the string would stop at "/docs" and name an existing directory.
        a = run(get(path));
        EXPECT_EQ(a.Status, 404) << path;
        EXPECT_EQ(a.Body, "404 page not found\n") << path;
    }
}

// A ".." at the top has nothing left to remove and is dropped: "/docs/../../../app.conf" loses
// "docs" to the first one, the other two do nothing, and "/app.conf" remains. Paths with a NUL
// byte are refused as a whole, not cut short at it; the lengths 14 and 10 keep that byte in the
// strings.
TEST_F(StaticFilesTest, PathsNeverLeaveTheDirectory) {
    struct Case {
        std::string Path;
        int Status;
        std::string Body;
    };
    const Case cases[] = {
        {"/../app.conf", 200, "front conf"}, // also what "/%2e%2e/app.conf" decodes to
        {"/docs/../../../app.conf", 200, "front conf"},
        {"//app.conf", 200, "front conf"},
        {"/./app.conf", 200, "front conf"},
        {"/%2e%2e/app.conf", 404, "404 page not found\n"}, // decoded once only
        {std::string("/app.conf\0.png", 14), 404, "404 page not found\n"},
        {std::string("/app.conf\0", 10), 404, "404 page not found\n"},
    };
    for (const Case &c : cases) {
        Answer a = run(get(c.Path));
        EXPECT_EQ(a.Status, c.Status) << c.Path;
        EXPECT_EQ(a.Body, c.Body) << c.Path;
    }
    Answer a = run(get("/../app.conf"));
    // The log shows the path as requested, before the ".." is resolved.
    EXPECT_EQ(a.StaticLines, std::vector<std::string>{"[web] [Static] Serving /../app.conf\n"});
}

TEST_F(StaticFilesTest, LogLineEscapesControlBytes) {
    writeFile(front_ / "a\nb", "x");
    Answer a = run(get("/a\nb"));
    // The newline appears as the four characters \x0a, followed by the "b" of the file name, so a
    // request cannot split its entry into two lines.
    EXPECT_EQ(a.StaticLines, std::vector<std::string>{"[web] [Static] Serving /a\\x0ab\n"});
}

// Every way through the stage closes the files it opened.
TEST_F(StaticFilesTest, ClosesEveryFileItOpens) {
    // Counts the entries of Linux's /proc/self/fd. The iterator's own descriptor is among them,
    // but it is there in both counts and cancels out.
    auto openFiles = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    auto before = openFiles();
    // The requests cover the different ways out: whole file, HEAD, multipart, refused range, 304,
    // sniffed type, redirect, directory without a usable index, and index files. A descriptor
    // leaked on one of them makes the final count higher.
    run(get("/hundred.png"));
    run(get("/hundred.png", "HEAD"));
    run(withHeader(get("/hundred.png"), "Range", "bytes=0-1,5-6"));
    run(withHeader(get("/hundred.png"), "Range", "bytes=x"));
    run(withHeader(get("/hundred.png"), "If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"));
    run(get("/style.CSS"));
    run(get("/sub"));
    run(get("/sub/"));
    run(get("/dirindex/"));
    run(get("/docs/"));
    run(get("/"));
    EXPECT_EQ(openFiles(), before);
}

TEST_F(StaticFilesTest, OnlyGetAndHeadAreServed) {
    // Methods are compared with letter case, so "get" is passed on just like POST.
    for (const char *method : {"POST", "PUT", "get", "DELETE"}) {
        Answer a = run(get("/hundred.png", method));
        EXPECT_EQ(a.Status, 404) << method;
        EXPECT_EQ(a.Body, "404 page not found\n") << method;
        EXPECT_TRUE(a.StaticLines.empty()) << method;
    }
}

TEST_F(StaticFilesTest, FileAnswerHead) {
    Answer a = run(get("/hundred.png"));
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.Body, hundredBytes());
    EXPECT_EQ(a.header("Content-Type"), "image/png");
    EXPECT_EQ(a.header("Content-Length"), "100");
    EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
    // The file's time ends in half a second; the header carries whole seconds, rounded down.
    EXPECT_EQ(a.header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    // Without an entity tag the If-None-Match and If-Range tests below have nothing to match, and
    // they rely on that.
    EXPECT_FALSE(a.has("ETag"));
    EXPECT_FALSE(a.has("Cache-Control"));
    EXPECT_FALSE(a.has("Expires"));

    Answer head = run(get("/hundred.png", "HEAD"));
    EXPECT_EQ(head.Status, 200);
    EXPECT_EQ(head.Body, "");
    // HEAD still announces the size that GET would send, although no body follows.
    EXPECT_EQ(head.header("Content-Length"), "100");
    EXPECT_EQ(head.header("Content-Type"), "image/png");
    EXPECT_EQ(head.header("Last-Modified"), a.header("Last-Modified"));

    a = run(get("/empty.png"));
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.header("Content-Length"), "0");
    EXPECT_EQ(a.Body, "");
}

TEST_F(StaticFilesTest, ContentTypeIsSniffedWithoutATableEntry) {
    // The table is exact about letter case: ".CSS" is not ".css".
    Answer a = run(get("/style.CSS"));
    EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
    // Sniffing has to look at the start of the file; comparing the whole body shows that those
    // bytes are still sent.
    EXPECT_EQ(a.Body, "body { color: red }\n");
    a = run(get("/page"));
    EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(a.Body, "<!DOCTYPE html><p>no extension</p>");
}

// The file's time is 22:13:20.5, yet the date 22:13:20 gives 304, because the fraction is dropped
// before comparing; otherwise a client returning our own Last-Modified would never get a 304. The
// two other date forms name the same second, so their 200 shows that they are ignored like
// "yesterday".
TEST_F(StaticFilesTest, ConditionalRequests) {
    struct Case {
        const char *Header;
        const char *Value;
        int Status;
    };
    const Case cases[] = {
        {"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT", 304}, // equal to Last-Modified
        {"If-Modified-Since", "Wed, 15 Nov 2023 00:00:00 GMT", 304},
        {"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT", 200},   // a second too early
        {"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT", 200}, // other date forms
        {"If-Modified-Since", "Tue Nov 14 22:13:20 2023", 200},
        {"If-Modified-Since", "yesterday", 200},
        {"If-None-Match", "*", 200}, // no entity tag, so nothing matches
        {"If-None-Match", "\"abc\"", 200},
    };
    for (const Case &c : cases) {
        Answer a = run(withHeader(get("/hundred.png"), c.Header, c.Value));
        EXPECT_EQ(a.Status, c.Status) << c.Header << ": " << c.Value;
        if (c.Status == 304) {
            EXPECT_EQ(a.Body, "") << c.Value;
            // A 304 drops the fields that describe the body, Last-Modified among them.
            EXPECT_FALSE(a.has("Content-Type")) << c.Value;
            EXPECT_FALSE(a.has("Content-Length")) << c.Value;
            EXPECT_FALSE(a.has("Last-Modified")) << c.Value;
            continue;
        }
        EXPECT_EQ(a.Body, hundredBytes()) << c.Value;
    }
}

TEST_F(StaticFilesTest, ByteRanges) {
    const std::string content = hundredBytes();
    struct Case {
        const char *Range;
        int Status;
        const char *ContentRange; // "" for none
        std::string Body;
    };
    const Case cases[] = {
        {"bytes=0-9", 206, "bytes 0-9/100", content.substr(0, 10)},
        {"bytes=-10", 206, "bytes 90-99/100", content.substr(90)},
        {"bytes=90-", 206, "bytes 90-99/100", content.substr(90)},
        {"bytes=0-0", 206, "bytes 0-0/100", content.substr(0, 1)},
        {"bytes=99-", 206, "bytes 99-99/100", content.substr(99)},
        {"bytes=95-500", 206, "bytes 95-99/100", content.substr(95)},
        {"bytes=-500", 206, "bytes 0-99/100", content},
        {"bytes=100-", 416, "bytes */100", "invalid range\n"},
        {"bytes=100-,-0", 416, "bytes */100", "invalid range\n"},
        {"bytes=200-300,10-19", 206, "bytes 10-19/100", content.substr(10, 10)},
        {"bytes=50-40", 416, "", "invalid range\n"},
        {"bytes=x", 416, "", "invalid range\n"},
        {"pages=0-9", 416, "", "invalid range\n"},
        {"bytes=0-59,50-99", 200, "", content}, // 110 bytes asked of 100
        {"bytes=0-99,0-0", 200, "", content},
    };
    for (const Case &c : cases) {
        Answer a = run(withHeader(get("/hundred.png"), "Range", c.Range));
        EXPECT_EQ(a.Status, c.Status) << c.Range;
        EXPECT_EQ(a.header("Content-Range"), c.ContentRange) << c.Range;
        EXPECT_EQ(a.Body, c.Body) << c.Range;
        if (c.Status != 416) {
            EXPECT_EQ(a.header("Content-Length"), std::to_string(c.Body.size())) << c.Range;
        }
    }

    // A non-empty If-Range cannot match a file without an entity tag: the whole file.
    Request r = withHeader(get("/hundred.png"), "Range", "bytes=0-9");
    Answer a = run(withHeader(r, "If-Range", "\"x\""));
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.Body, content);

    Answer head = run(withHeader(get("/hundred.png", "HEAD"), "Range", "bytes=0-9"));
    EXPECT_EQ(head.Status, 206);
    // The length of the selected range, not the file's 100.
    EXPECT_EQ(head.header("Content-Length"), "10");
    EXPECT_EQ(head.Body, "");
}

TEST_F(StaticFilesTest, SeveralRangesMakeAMultipartBody) {
    const std::string content = hundredBytes();
    struct Case {
        const char *Range;
        std::vector<std::pair<int, int>> Parts; // first, last
    };
    // The second case asks for 20 + 50 = 70 bytes, still under 100, so its overlap is allowed. In
    // the third, "500-" lies past the end and is dropped, which leaves two parts.
    const Case cases[] = {
        {"bytes=0-9,20-29", {{0, 9}, {20, 29}}},
        {"bytes=40-59,0-49", {{40, 59}, {0, 49}}}, // overlapping, kept in request order
        {"bytes=-5,0-0,500-", {{95, 99}, {0, 0}}},
    };
    for (const Case &c : cases) {
        Answer a = run(withHeader(get("/hundred.png"), "Range", c.Range));
        EXPECT_EQ(a.Status, 206) << c.Range;
        // Each part names its own range inside the body, so the answer as a whole has no
        // Content-Range.
        EXPECT_FALSE(a.has("Content-Range")) << c.Range;
        const std::string prefix = "multipart/byteranges; boundary=";
        std::string type = a.header("Content-Type");
        // Has to be an ASSERT: substr() two lines down throws if the type is shorter than the
        // prefix.
        ASSERT_EQ(type.substr(0, prefix.size()), prefix) << c.Range;
        // The boundary changes from answer to answer, so the expected body is built from the one
        // received.
        std::string boundary = type.substr(prefix.size());
        EXPECT_EQ(boundary.size(), 60u);
        EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);

        std::string expected;
        for (auto [first, last] : c.Parts) {
            // The line break before a delimiter belongs to the delimiter, not to the part's data,
            // and the very first delimiter has none.
            expected += expected.empty() ? "--" : "\r\n--";
            expected += boundary + "\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                        std::to_string(last) + "/100\r\nContent-Type: image/png\r\n\r\n";
            // Both ends are inclusive, hence the + 1: 20-29 is ten bytes.
            expected += content.substr(first, last - first + 1);
        }
        expected += "\r\n--" + boundary + "--\r\n";
        EXPECT_EQ(a.Body, expected) << c.Range;
        EXPECT_EQ(a.header("Content-Length"), std::to_string(a.Body.size())) << c.Range;
    }

    Answer head = run(withHeader(get("/hundred.png", "HEAD"), "Range", "bytes=0-9,20-29"));
    EXPECT_EQ(head.Status, 206);
    EXPECT_EQ(head.Body, "");
    Answer full = run(withHeader(get("/hundred.png"), "Range", "bytes=0-9,20-29"));
    // The boundaries differ per answer; the lengths do not.
    EXPECT_EQ(head.header("Content-Length"), full.header("Content-Length"));
}

// A small file that has not changed for a while is answered from memory; every answer is
// the one the file on disk gives, and a change of the file, even one that keeps its size
// and its modification time, is served at once.
TEST_F(StaticFilesTest, SettledFilesAreHeldAndFollowEveryChange) {
    const fs::path png = front_ / "hundred.png";
    const std::string content = hundredBytes();
    // A copy is made only of a file whose times lie a few seconds back; the change time
    // cannot be set, so wait for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    // This request reads the file and leaves the copy behind. If none is held the test stops here,
    // since the checks that follow would only repeat the ones made from disk.
    run(get("/hundred.png"));
    ASSERT_TRUE(qiro::static_files::isHeld(png.string()));

    Answer a = run(get("/hundred.png"));
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.Body, content);
    EXPECT_EQ(a.header("Content-Type"), "image/png");
    EXPECT_EQ(a.header("Content-Length"), "100");
    EXPECT_EQ(a.header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(a.StaticLines, std::vector<std::string>{"[web] [Static] Serving /hundred.png\n"});
    Answer head = run(get("/hundred.png", "HEAD"));
    EXPECT_EQ(head.Body, "");
    EXPECT_EQ(head.header("Content-Length"), "100");
    a = run(withHeader(get("/hundred.png"), "Range", "bytes=90-"));
    EXPECT_EQ(a.Status, 206);
    EXPECT_EQ(a.header("Content-Range"), "bytes 90-99/100");
    EXPECT_EQ(a.Body, content.substr(90));
    a = run(withHeader(get("/hundred.png"), "Range", "bytes=0-1,98-"));
    EXPECT_EQ(a.Status, 206);
    // 31 is the length of "multipart/byteranges; boundary=".
    std::string boundary = a.header("Content-Type").substr(31);
    EXPECT_EQ(a.Body, "--" + boundary + "\r\nContent-Range: bytes 0-1/100\r\nContent-Type: image/png"
                      "\r\n\r\nAB\r\n--" + boundary + "\r\nContent-Range: bytes 98-99/100\r\n"
                      "Content-Type: image/png\r\n\r\nUV\r\n--" + boundary + "--\r\n");
    a = run(withHeader(get("/hundred.png"), "If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"));
    EXPECT_EQ(a.Status, 304);
    EXPECT_EQ(a.Body, "");
    // Sniffed types come from the held bytes as they came from the file.
    run(get("/page"));
    // No second wait is needed: this file was written in SetUp too, so its times are already old
    // enough.
    ASSERT_TRUE(qiro::static_files::isHeld((front_ / "page").string()));
    a = run(get("/page"));
    EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(a.Body, "<!DOCTYPE html><p>no extension</p>");

    // Rewritten in place, same size, its modification time put back.
    std::string changed = content;
    // The content has capital letters only, so a stale copy cannot pass for the new one.
    changed[0] = 'z';
    // Size and modification time end up as they were; the change time, which a program cannot set
    // back, is what moves. A copy checked by size and modification time alone would be served
    // stale here.
    writeFile(png, changed);
    a = run(get("/hundred.png"));
    EXPECT_EQ(a.Body, changed);
    EXPECT_EQ(a.header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_FALSE(qiro::static_files::isHeld(png.string())); // changed just now: not held

    // Replaced by another file under the same name, with another time and size.
    const fs::path next = front_ / "next.tmp";
    std::ofstream(next, std::ios::binary) << "short";
    // 86400 seconds is one day, which turns the 14 November date into the 15 November one expected
    // below.
    struct timespec times[2] = {{FileTime + 86400, 0}, {FileTime + 86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, next.c_str(), times, 0), 0);
    // The new file is complete, with its times set, before it takes over the name, so the server
    // meets either the old file or the finished new one.
    fs::rename(next, png);
    a = run(get("/hundred.png"));
    EXPECT_EQ(a.Body, "short");
    EXPECT_EQ(a.header("Content-Length"), "5");
    EXPECT_EQ(a.header("Last-Modified"), "Wed, 15 Nov 2023 22:13:20 GMT");
    a = run(withHeader(get("/hundred.png"), "If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"));
    // The client's date is now a day older than the file, so the condition that gave 304 before
    // gives the whole file.
    EXPECT_EQ(a.Status, 200);

    // Removed: the request passes on; created again: served.
    fs::remove(front_ / "page");
    // A copy of this file was held a moment ago; it must not answer for a file that is gone.
    a = run(get("/page"));
    EXPECT_EQ(a.Status, 404);
    EXPECT_TRUE(a.StaticLines.empty());
    // Gets the same fixed modification time as the removed file, so that time alone does not tell
    // the two apart.
    writeFile(front_ / "page", "again");
    a = run(get("/page"));
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.Body, "again");
}

} // namespace
