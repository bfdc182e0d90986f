/*
 * Checks the order in which a pipeline runs its stages, the log lines it produces and the way
 * routes are matched. Each Harness sets up the log stage, the failure guard and one front stage; a
 * test adds its own stages and routes, then calls run, which fills Lines and Writer. Control moves
 * on by itself when a stage returns, unless the head has been sent. A stage that calls next itself
 * regains control after the rest of the chain.
 */
#include "web/pipeline.hpp"

#include "http/fields.hpp"
#include "http/memory_response_writer.hpp"
#include "web/environment.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

namespace qiro::web {
namespace {

// A pipeline whose log lines and answer are kept for inspection.
struct Harness {
    // The log stage takes position 0, the guard 1 and front 2, so stages added by a test start at
    // 3. The sink captures this, so a Harness must not be moved.
    explicit Harness(Stage front = [](RequestContext &) {})
        : Log([this](std::string_view s) { Lines.emplace_back(s); }),
          Chain(Log) {
        Chain.addStage(makeRequestLogStage());
        Chain.addStage(makeFailureGuard());
        Chain.addStage(std::move(front));
        Request.PeerHost = "192.0.2.7";
        Request.PeerPort = 51712;
    }

    // Can be called repeatedly on one Harness, but Lines and Writer keep what earlier calls left
    // in them, and request headers stay too.
    void run(std::string method, std::string path) {
        Request.Method = std::move(method);
        Request.Path = std::move(path);
        Chain.handle(Request, Writer);
    }

    // Members are initialised in this order: Lines must exist before the sink can fill it, and Log
    // before Chain is built from it.
    std::vector<std::string> Lines;
    RequestLog Log;
    Pipeline Chain;
    http::Request Request;
    http::MemoryResponseWriter Writer;
};

// The name is copied into the stage but the trace is held by reference, so the vector must outlive
// the pipeline run.
Stage recorder(std::vector<std::string> &trace, std::string name) {
    return [&trace, name](RequestContext &ctx) {
        trace.push_back(name + "@" + std::to_string(ctx.Position));
    };
}

TEST(PipelineTest, RunsEveryStageInOrderThenTheRoutes) {
    std::vector<std::string> trace;
    Harness h(recorder(trace, "front"));
    h.Chain.addStage([&trace](RequestContext &ctx) {
        trace.push_back("wrap-before");
        ctx.next();
        trace.push_back("wrap-after");
    });
    h.Chain.addStage(recorder(trace, "plain"));
    h.Chain.addStage(recorder(trace, "renderer"));
    h.Chain.routes().registerRoute("GET", "/", [&trace](RequestContext &ctx) {
        trace.push_back("route@" + std::to_string(ctx.Position));
    });
    h.run("GET", "/");
    // Front is 2, the wrapper 3, plain 4, renderer 5 and the route 6. The wrapper's second entry
    // comes last because its next call returns only after the route has run.
    EXPECT_EQ(trace, (std::vector<std::string>{"front@2", "wrap-before", "plain@4", "renderer@5",
                                               "route@6", "wrap-after"}));
    // Three stages from the Harness, three added here and the route table make seven.
    EXPECT_EQ(h.Chain.size(), 7u);
}

TEST(PipelineTest, AHeadWrittenEarlyEndsTheChainButWrappersFinish) {
    std::vector<std::string> trace;
    Harness h;
    h.Chain.addStage([&trace](RequestContext &ctx) {
        ctx.next();
        trace.push_back("wrap-after, status " + std::to_string(ctx.response().statusCode()));
    });
    // This stage returns normally, yet the sent head stops the chain: neither later nor the route
    // leaves a trace. The wrapper outside it still finishes and sees status 302.
    h.Chain.addStage([](RequestContext &ctx) {
        ctx.response().headers().set("Location", "/x/");
        ctx.response().sendHead(302);
    });
    h.Chain.addStage(recorder(trace, "later"));
    h.Chain.routes().registerRoute("GET", "/x", recorder(trace, "route"));
    h.run("GET", "/x");
    EXPECT_EQ(trace, std::vector<std::string>{"wrap-after, status 302"});
    EXPECT_EQ(h.Writer.status(), 302);
    ASSERT_EQ(h.Lines.size(), 2u);
    EXPECT_TRUE(h.Lines[1].starts_with("[web] Completed 302 Found in ")) << h.Lines[1];
}

TEST(PipelineTest, LogsStartedAndCompletedLines) {
    Harness h;
    h.run("GET", "/nothing-here");
    ASSERT_EQ(h.Lines.size(), 2u);
    EXPECT_EQ(h.Lines[0], "[web] Started GET /nothing-here for 192.0.2.7:51712\n");
    // The elapsed time varies, so only its form is checked. The pattern takes a single unit and
    // would refuse a run of a minute or more, such as 1m0s.
    EXPECT_TRUE(std::regex_match(
        h.Lines[1], std::regex(R"(\[web\] Completed 404 Not Found in [0-9.]+(ns|us|ms|s)\n)")))
        << h.Lines[1];
    EXPECT_EQ(h.Writer.sentHeaders()["Content-Type"], "text/plain; charset=utf-8");
    EXPECT_EQ(h.Writer.body(), "404 page not found\n");
}

TEST(PipelineTest, AHandlerThatWritesNothingCompletesWithStatusZero) {
    Harness h;
    h.Chain.routes().registerRoute("GET", "/", [](RequestContext &) {});
    h.run("GET", "/");
    ASSERT_EQ(h.Lines.size(), 2u);
    // Status 0 has no reason phrase, which leaves two spaces in a row before "in".
    EXPECT_TRUE(h.Lines[1].starts_with("[web] Completed 0  in ")) << h.Lines[1];
    EXPECT_EQ(h.Writer.status(), 0);
}

TEST(PipelineTest, LogShowsTheClientAddressWithControlBytesEscaped) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> Headers;
        std::string PeerHost, Path, Started;
    };
    // A non-empty X-Real-IP wins over X-Forwarded-For, which is used whole, commas included;
    // without either, the peer host and port are shown, with brackets round an IPv6 host. Control
    // bytes and 0x7f are written as \x and two hex digits, so a newline in a path cannot start a
    // false Completed line. Bytes above 0x7f, as in the UTF-8 café, pass unchanged.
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
        // A new Harness for each case keeps the headers of one case out of the next.
        Harness h;
        for (const auto &[k, v] : c.Headers)
            h.Request.headers().insert(k, v);
        h.Request.PeerHost = c.PeerHost;
        h.run("GET", c.Path);
        ASSERT_FALSE(h.Lines.empty());
        EXPECT_EQ(h.Lines[0], "[web] " + c.Started + "\n");
    }
}

TEST(RouteTableTest, MatchesByMethodAndExactPathWithOneTrailingSlash) {
    std::string ran;
    Harness h;
    auto mark = [&ran](std::string name) { return [&ran, name](RequestContext &) { ran = name; }; };
    h.Chain.routes().registerRoute("GET", "/", mark("index"));
    h.Chain.routes().registerRoute("POST", "/login", mark("login"));
    h.Chain.routes().registerRoute("GET", "/mypage", mark("mypage"));
    // Registering the same method and path again is accepted, but the earlier route keeps
    // answering; no case expects shadowed.
    h.Chain.routes().registerRoute("GET", "/mypage", mark("shadowed"));
    struct Case {
        std::string Method, Path, Expected; // "" for the 404 answer
    };
    // HEAD is served by a GET route, but not by a POST one. One trailing slash is forgiven:
    // /mypage/ matches and /mypage// does not, while // is the root with one slash extra. An empty
    // path matches nothing, and both method and path are case-sensitive.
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
        // The Harness is shared by all cases, so the mark and the writer are reset; otherwise a
        // 404 case could be judged by the previous answer.
        ran.clear();
        h.Writer = http::MemoryResponseWriter();
        h.run(c.Method, c.Path);
        EXPECT_EQ(ran, c.Expected) << c.Method << " " << c.Path;
        if (c.Expected.empty()) {
            EXPECT_EQ(h.Writer.status(), 404) << c.Method << " " << c.Path;
            EXPECT_EQ(h.Writer.body(), "404 page not found\n");
            // A known path asked for with the wrong method gets the same plain 404 as an unknown
            // one, with no Allow header.
            EXPECT_FALSE(h.Writer.sentHeaders().count("Allow"));
        }
    }
}

} // namespace
} // namespace qiro::web
