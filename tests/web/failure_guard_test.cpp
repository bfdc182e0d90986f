/*
 * Sends requests with a throwing handler through a whole pipeline and checks what the failure
 * guard logs and answers. A GuardRun builds the log and the pipeline, handles one GET /fail in its
 * constructor and keeps the log entries and the written response for the test to inspect. The
 * expected entries are the start, the panic with its stack, and the completion. The stack is
 * compared with the text of this very source, so rewording the raising code means changing the
 * expectations as well.
 */
#include "web/failure_guard.hpp"

#include "http/fields.hpp"
#include "http/memory_response_writer.hpp"
#include "web/environment.hpp"
#include "web/pipeline.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

namespace qiro::web {
namespace {

// Raised on a line of its own, so the stack text can be checked against it; not inlined,
// since an inlined function has no frame of its own.
[[noreturn]] __attribute__((noinline)) void failDeepInside(const std::string &what) {
    // The stack test expects this line word for word, trailing comment included.
    throw std::runtime_error(what); // the raising line
}

// The message holds <, > and &, so a test can tell escaped output from raw.
__attribute__((noinline)) void failingHandler(RequestContext &) { failDeepInside("boom <b>&"); }

// The log and the pipeline end with the constructor; only Entries and Writer outlive the run.
struct GuardRun {
    explicit GuardRun(
        const char *mode, Stage handler, Stage before = [](RequestContext &) {}) {
        RequestLog log([this](std::string_view s) { Entries.emplace_back(s); });
        Pipeline pipeline(log);
        pipeline.addStage(makeRequestLogStage());
        // The order matters: inside the log stage, the guard has turned the exception into a 500
        // before the completion is logged; outside the extra stage and the handler, it catches
        // what they throw.
        pipeline.addStage(makeFailureGuard(std::string_view(mode) == "development"));
        pipeline.addStage(std::move(before));
        pipeline.routes().registerRoute("GET", "/fail", std::move(handler));
        http::Request request;
        request.Method = "GET";
        request.Path = "/fail";
        request.PeerHost = "192.0.2.7";
        pipeline.handle(request, Writer);
    }
    std::vector<std::string> Entries;
    http::MemoryResponseWriter Writer;
};

TEST(FailureGuardTest, ReportsThePanicAsOneEntryThenCompletesWith500) {
    GuardRun run("development", failingHandler);
    ASSERT_EQ(run.Entries.size(), 3u);
    EXPECT_TRUE(run.Entries[0].starts_with("[web] Started GET /fail for "));
    const std::string &panic = run.Entries[1];
    EXPECT_TRUE(panic.starts_with("[web] PANIC: boom <b>&\n")) << panic;
    EXPECT_TRUE(run.Entries[2].starts_with("[web] Completed 500 Internal Server Error in "));

    // The stack starts at the raising function, with its source line.
    std::string stack = panic.substr(panic.find('\n') + 1);
    std::smatch m;
    // A frame takes two lines: file, line number and address, then a tab, the function name and
    // the source text. The groups capture the file, the number and that second line.
    ASSERT_TRUE(
        std::regex_search(stack, m, std::regex(R"(^(\S+):(\d+) \(0x[0-9a-f]+\)\n\t([^\n]*)\n)")))
        << stack;
    EXPECT_TRUE(m[1].str().ends_with("tests/web/failure_guard_test.cpp")) << m[1];
    EXPECT_EQ(m[3].str(), "failDeepInside: throw std::runtime_error(what); // the raising line");
    EXPECT_TRUE(std::regex_search(
        stack, std::regex(R"(\n\tfailingHandler: [^\n]*failDeepInside\("boom <b>&"\);)")))
        << stack;
    // The frames of the guard and of the C++ runtime's throw are left out of the stack.
    EXPECT_EQ(stack.find("failure_guard.cpp"), std::string::npos) << stack;
    EXPECT_EQ(stack.find("__cxa_throw"), std::string::npos) << stack;
}

TEST(FailureGuardTest, DevelopmentModeAnswersTheFailurePage) {
    GuardRun run("development", failingHandler);
    EXPECT_EQ(run.Writer.status(), 500);
    EXPECT_EQ(run.Writer.sentHeaders()["Content-Type"], "text/html");
    const std::string &page = run.Writer.body();
    // The page escapes the message, while the log entry keeps it raw.
    EXPECT_NE(page.find("<title>PANIC: boom &lt;b&gt;&amp;</title>"), std::string::npos) << page;
    EXPECT_NE(page.find("<h1>PANIC</h1>"), std::string::npos);
    EXPECT_NE(page.find("boom &lt;b&gt;&amp;</pre>"), std::string::npos);
    EXPECT_NE(page.find("failDeepInside: throw std::runtime_error(what);"), std::string::npos);
}

TEST(FailureGuardTest, OtherModesAnswerAnEmpty500WithoutHeaders) {
    GuardRun run("production", failingHandler);
    EXPECT_EQ(run.Writer.status(), 500);
    EXPECT_EQ(run.Writer.body(), "");
    EXPECT_FALSE(run.Writer.sentHeaders().count("Content-Type"));
    ASSERT_EQ(run.Entries.size(), 3u);
    // The mode changes the answer only; the log still gets the message.
    EXPECT_TRUE(run.Entries[1].starts_with("[web] PANIC: boom <b>&\n"));
}

TEST(FailureGuardTest, AnyThrownValueIsCaught) {
    // An int carries no text, so its type name is logged; a thrown C string is its own message.
    GuardRun ints("production", [](RequestContext &) { throw 42; });
    ASSERT_EQ(ints.Entries.size(), 3u);
    EXPECT_TRUE(ints.Entries[1].starts_with("[web] PANIC: unknown failure (int)\n"))
        << ints.Entries[1];
    GuardRun text("production", [](RequestContext &) { throw "plain text"; });
    ASSERT_EQ(text.Entries.size(), 3u);
    EXPECT_TRUE(text.Entries[1].starts_with("[web] PANIC: plain text\n"));
    EXPECT_EQ(text.Writer.status(), 500);
}

TEST(FailureGuardTest, HooksRunForThe500) {
    int hookRuns = 0;
    // The hook is registered before the handler throws, and still has to run exactly once, when
    // the guard sends its 500.
    GuardRun run("production", failingHandler, [&hookRuns](RequestContext &ctx) {
        ctx.response().before([&hookRuns](TrackedResponse &r) {
            ++hookRuns;
            r.headers().set("Set-Cookie", "s=1");
        });
    });
    EXPECT_EQ(hookRuns, 1);
    EXPECT_EQ(run.Writer.sentHeaders()["Set-Cookie"], "s=1");
}

TEST(FailureGuardTest, AFailureAfterTheHeadKeepsItAndAppendsThePage) {
    GuardRun run("development", [](RequestContext &ctx) {
        ctx.response().sendBody("partial");
        throw std::logic_error("late");
    });
    EXPECT_EQ(run.Writer.status(), 200);
    // The first head is the 200 that went out with the body, the second the guard's 500, which
    // comes too late to change the status. The log still says 500, so here it differs from what
    // the client got.
    EXPECT_EQ(run.Writer.headWrites(), 2);
    EXPECT_TRUE(run.Writer.body().starts_with("partial<!DOCTYPE html>"));
    ASSERT_EQ(run.Entries.size(), 3u);
    EXPECT_TRUE(run.Entries[2].starts_with("[web] Completed 500 Internal Server Error in "));
}

} // namespace
} // namespace qiro::web
