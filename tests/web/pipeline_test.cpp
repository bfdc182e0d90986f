#include "web/pipeline.hpp"

#include "web/environment.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

namespace qiro::web {
namespace {

// A pipeline whose log lines and answer are kept for inspection.
struct Harness {
    explicit Harness(Stage front = [](RequestContext &) {})
        : log([this](std::string_view s) { lines.emplace_back(s); }),
          pipeline(log) {
        pipeline.addStage(makeRequestLogStage());
        pipeline.addStage(makeFailureGuard());
        pipeline.addStage(std::move(front));
        request.PeerHost = "192.0.2.7";
        request.PeerPort = 51712;
    }

    void run(std::string method, std::string path) {
        request.Method = std::move(method);
        request.Path = std::move(path);
        pipeline.handle(request, writer);
    }

    std::vector<std::string> lines;
    RequestLog log;
    Pipeline pipeline;
    http::Request request;
    http::MemoryResponseWriter writer;
};

Stage recorder(std::vector<std::string> &trace, std::string name) {
    return [&trace, name](RequestContext &ctx) {
        trace.push_back(name + "@" + std::to_string(ctx.Position));
    };
}

TEST(PipelineTest, RunsEveryStageInOrderThenTheRoutes) {
    std::vector<std::string> trace;
    Harness h(recorder(trace, "front"));
    h.pipeline.addStage([&trace](RequestContext &ctx) {
        trace.push_back("wrap-before");
        ctx.next();
        trace.push_back("wrap-after");
    });
    h.pipeline.addStage(recorder(trace, "plain"));
    h.pipeline.addStage(recorder(trace, "renderer"));
    h.pipeline.routes().registerRoute("GET", "/", [&trace](RequestContext &ctx) {
        trace.push_back("route@" + std::to_string(ctx.Position));
    });
    h.run("GET", "/");
    EXPECT_EQ(trace, (std::vector<std::string>{"front@2", "wrap-before", "plain@4", "renderer@5",
                                               "route@6", "wrap-after"}));
    EXPECT_EQ(h.pipeline.size(), 7u);
}

TEST(PipelineTest, AHeadWrittenEarlyEndsTheChainButWrappersFinish) {
    std::vector<std::string> trace;
    Harness h;
    h.pipeline.addStage([&trace](RequestContext &ctx) {
        ctx.next();
        trace.push_back("wrap-after, status " + std::to_string(ctx.response().statusCode()));
    });
    h.pipeline.addStage([](RequestContext &ctx) {
        ctx.response().headers().set("Location", "/x/");
        ctx.response().sendHead(302);
    });
    h.pipeline.addStage(recorder(trace, "later"));
    h.pipeline.routes().registerRoute("GET", "/x", recorder(trace, "route"));
    h.run("GET", "/x");
    EXPECT_EQ(trace, std::vector<std::string>{"wrap-after, status 302"});
    EXPECT_EQ(h.writer.status(), 302);
    ASSERT_EQ(h.lines.size(), 2u);
    EXPECT_TRUE(h.lines[1].starts_with("[web] Completed 302 Found in ")) << h.lines[1];
}

TEST(PipelineTest, LogsStartedAndCompletedLines) {
    Harness h;
    h.run("GET", "/nothing-here");
    ASSERT_EQ(h.lines.size(), 2u);
    EXPECT_EQ(h.lines[0], "[web] Started GET /nothing-here for 192.0.2.7:51712\n");
    EXPECT_TRUE(std::regex_match(
        h.lines[1], std::regex(R"(\[web\] Completed 404 Not Found in [0-9.]+(ns|us|ms|s)\n)")))
        << h.lines[1];
    EXPECT_EQ(h.writer.sentHeaders()["Content-Type"], "text/plain; charset=utf-8");
    EXPECT_EQ(h.writer.body(), "404 page not found\n");
}

TEST(PipelineTest, AHandlerThatWritesNothingCompletesWithStatusZero) {
    Harness h;
    h.pipeline.routes().registerRoute("GET", "/", [](RequestContext &) {});
    h.run("GET", "/");
    ASSERT_EQ(h.lines.size(), 2u);
    EXPECT_TRUE(h.lines[1].starts_with("[web] Completed 0  in ")) << h.lines[1];
    EXPECT_EQ(h.writer.status(), 0);
}

TEST(PipelineTest, LogShowsTheClientAddressWithControlBytesEscaped) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string peerHost, path, started;
    };
    const Case cases[] = {
        {{}, "192.0.2.7", "/", "Started GET / for 192.0.2.7:51712"},
        {{}, "2001:db8::1", "/", "Started GET / for [2001:db8::1]:51712"},
        {{{"x-forwarded-for", "203.0.113.9, 10.0.0.1"}},
         "192.0.2.7",
         "/",
         "Started GET / for 203.0.113.9, 10.0.0.1"},
        {{{"X-Forwarded-For", "203.0.113.9"}, {"X-Real-IP", "198.51.100.4"}},
         "192.0.2.7",
         "/",
         "Started GET / for 198.51.100.4"},
        {{{"X-Real-IP", ""}, {"X-Forwarded-For", "203.0.113.9"}},
         "192.0.2.7",
         "/",
         "Started GET / for 203.0.113.9"},
        {{},
         "192.0.2.7",
         "/a\nCompleted 200 OK in 1ms",
         "Started GET /a\\x0aCompleted 200 OK in 1ms for 192.0.2.7:51712"},
        {{{"X-Real-IP", "1.2.3.4\r\x1b[2J\x7f"}},
         "192.0.2.7",
         "/\t",
         "Started GET /\\x09 for 1.2.3.4\\x0d\\x1b[2J\\x7f"},
        {{}, "192.0.2.7", "/caf\xc3\xa9", "Started GET /caf\xc3\xa9 for 192.0.2.7:51712"},
    };
    for (const auto &c : cases) {
        Harness h;
        for (const auto &[k, v] : c.headers)
            h.request.Headers.insert(k, v);
        h.request.PeerHost = c.peerHost;
        h.run("GET", c.path);
        ASSERT_FALSE(h.lines.empty());
        EXPECT_EQ(h.lines[0], "[web] " + c.started + "\n");
    }
}

TEST(RouteTableTest, MatchesByMethodAndExactPathWithOneTrailingSlash) {
    std::string ran;
    Harness h;
    auto mark = [&ran](std::string name) { return [&ran, name](RequestContext &) { ran = name; }; };
    h.pipeline.routes().registerRoute("GET", "/", mark("index"));
    h.pipeline.routes().registerRoute("POST", "/login", mark("login"));
    h.pipeline.routes().registerRoute("GET", "/mypage", mark("mypage"));
    h.pipeline.routes().registerRoute("GET", "/mypage", mark("shadowed"));
    struct Case {
        std::string method, path, expected; // "" for the 404 answer
    };
    const Case cases[] = {
        {"GET", "/", "index"},
        {"HEAD", "/", "index"},
        {"GET", "//", "index"},
        {"POST", "/login", "login"},
        {"POST", "/login/", "login"},
        {"HEAD", "/login", ""},
        {"GET", "/login", ""},
        {"POST", "/", ""},
        {"get", "/", ""},
        {"GET", "/mypage", "mypage"},
        {"GET", "/mypage/", "mypage"},
        {"GET", "/mypage//", ""},
        {"GET", "/MyPage", ""},
        {"GET", "/mypagex", ""},
        {"GET", "", ""},
    };
    for (const auto &c : cases) {
        ran.clear();
        h.writer = http::MemoryResponseWriter();
        h.run(c.method, c.path);
        EXPECT_EQ(ran, c.expected) << c.method << " " << c.path;
        if (c.expected.empty()) {
            EXPECT_EQ(h.writer.status(), 404) << c.method << " " << c.path;
            EXPECT_EQ(h.writer.body(), "404 page not found\n");
            EXPECT_FALSE(h.writer.sentHeaders().count("Allow"));
        }
    }
}

} // namespace
} // namespace qiro::web
