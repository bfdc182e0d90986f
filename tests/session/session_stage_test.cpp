/*
 * Drives the session stage through a real pipeline and inspects the response that comes out. A
 * handler reads or changes the session through requestSession, then sends a head or body; the
 * stage has to have its Set-Cookie among the headers by that moment. The tests compare the sent
 * cookies and the log lines for changed, merely read, untouched, damaged, oversized and failing
 * requests. The store's clock is fixed, so an expected cookie can be computed again and compared
 * as a whole string.
 */
#include "session/session_stage.hpp"

#include "http/fields.hpp"
#include "http/memory_response_writer.hpp"
#include "session/request_session.hpp"
#include "session/session_test_support.hpp"
#include "web/pipeline.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace qiro::session {
namespace {

using namespace test;

// The expiry follows from the fixed clock: Now is 2 January 2015 12:00:00, and 2592000 seconds are
// 30 days, which gives 1 February at the same hour.
const std::string Attributes = "; Path=/; Expires=Sun, 01 Feb 2015 12:00:00 UTC; Max-Age=2592000";

// Runs the session stage with a route handler behind it, starting the chain at the
// session stage so that nothing outside it (request log, guard) takes part. A failure
// that escapes is answered 500 the way the failure guard does it: by writing the head.
struct StageFixture : testing::Test, CapturedLog {
    std::shared_ptr<const CookieSessionStore> Store =
        std::make_shared<CookieSessionStore>("stage-test-key", fixedClock(Now));

    http::MemoryResponseWriter run(const web::Stage &handler,
                                   const std::vector<std::string> &cookies = {}) {
        web::Pipeline pipeline(Log);
        pipeline.addStage(web::makeRequestLogStage());
        pipeline.addStage(web::makeFailureGuard());
        // Has to be taken before the session stage is added, because adding it changes size(). The
        // chain is started from this position below.
        const std::size_t sessionAt = pipeline.size() - 1;
        pipeline.addStage(makeSessionStage(Name, Store));
        pipeline.routes().registerRoute("GET", "/", handler);

        http::Request request;
        request.Method = "GET";
        request.Path = "/";
        for (const auto &c : cookies)
            request.headers().insert(boost::beast::http::field::cookie, c);
        // The response refers to the writer and the context to the response, so they are declared
        // in this order and destroyed in the reverse one.
        http::MemoryResponseWriter writer;
        web::TrackedResponse response(writer);
        web::RequestContext ctx(&pipeline, request, response, Log);
        ctx.Position = sessionAt;
        try {
            pipeline.runFrom(ctx);
        } catch (const std::exception &) {
            // A session changed before the throw must still get its cookie into this head, which
            // is written only after the exception has left the chain.
            response.sendHead(500);
        }
        EXPECT_EQ(requestSession(ctx), nullptr) << "the stage takes its session out when it ends";
        return writer;
    }

    // Reads the headers as they were sent, so a cookie added too late for the head would not show
    // up here. The header order is kept, which the tests rely on when they compare whole lists.
    static std::vector<std::string> setCookies(const http::MemoryResponseWriter &w) {
        std::vector<std::string> out;
        for (const auto &f : w.sentHeaders())
            if (f.name() == boost::beast::http::field::set_cookie)
                out.emplace_back(f.value());
        return out;
    }

    std::string cookieFor(const SessionValues &values) { return encoded(Store->codec(), values); }
};

// The handler's own cookie must survive: the stage adds a second Set-Cookie field and does not
// replace the first. The two values set one after the other below likewise share a single session
// cookie.
TEST_F(StageFixture, ModifiedSessionAddsOneSetCookieNextToOthers) {
    auto w = run([](web::RequestContext &ctx) {
        ctx.response().headers().insert(boost::beast::http::field::set_cookie, "theme=dark");
        requestSession(ctx)->set("notice", "Wrong username or password");
        ctx.response().sendHead(302);
    });
    EXPECT_EQ(w.status(), 302);
    EXPECT_EQ(setCookies(w),
              (std::vector<std::string>{
                  "theme=dark", Name + "=" + cookieFor({{"notice", "Wrong username or password"}}) +
                                    Attributes}));
    EXPECT_TRUE(Lines.empty());
}

// Plays a client across three requests, each handing its cookie to the next. The first handler
// calls only sendBody, so the cookie has to be added on that path as well as on sendHead.
TEST_F(StageFixture, ValueSetByOneRequestComesBackInTheNext) {
    auto first = run([](web::RequestContext &ctx) {
        requestSession(ctx)->set("user_id", "42");
        requestSession(ctx)->set("notice", "Welcome");
        ctx.response().sendBody("ok");
    });
    ASSERT_EQ(setCookies(first).size(), 1u);
    std::string line = setCookies(first)[0];
    // A client sends back only name=value, so the attributes from the first semicolon on are cut
    // off.
    std::string cookie = line.substr(0, line.find(';'));

    std::string notice;
    // The notice is read and then removed, so the cookie of the second answer carries user_id
    // alone. The unrelated a=b in front shows that the session is found among other cookies.
    auto second = run(
        [&](web::RequestContext &ctx) {
            EXPECT_EQ(requestSession(ctx)->get("user_id"), "42");
            notice = requestSession(ctx)->get("notice").value_or("");
            requestSession(ctx)->remove("notice");
            ctx.response().sendHead(200);
        },
        {"a=b; " + cookie});
    EXPECT_EQ(notice, "Welcome");
    EXPECT_EQ(setCookies(second),
              (std::vector<std::string>{Name + "=" + cookieFor({{"user_id", "42"}}) + Attributes}));

    // Removing the last key writes an empty map, not a deletion.
    std::string secondLine = setCookies(second).at(0);
    auto third = run(
        [](web::RequestContext &ctx) {
            requestSession(ctx)->remove("user_id");
            ctx.response().sendHead(200);
        },
        {secondLine.substr(0, secondLine.find(';'))});
    EXPECT_EQ(setCookies(third),
              (std::vector<std::string>{Name + "=" + cookieFor({}) + Attributes}));
}

// The damaged value would cause a log line if it were decoded. Lines stays empty, so a request
// that never uses its session doesn't pay for decoding it.
TEST_F(StageFixture, UntouchedSessionReadsAndWritesNoCookie) {
    auto w = run([](web::RequestContext &ctx) { ctx.response().sendBody("report"); },
                 {Name + "=damaged!!"});
    EXPECT_EQ(w.status(), 200);
    EXPECT_TRUE(setCookies(w).empty());
    EXPECT_TRUE(Lines.empty());
}

TEST_F(StageFixture, ReadOnlySessionWritesNoCookie) {
    auto w = run(
        [](web::RequestContext &ctx) {
            EXPECT_EQ(requestSession(ctx)->get("user_id"), "9");
            ctx.response().sendHead(200);
        },
        {Name + "=" + cookieFor({{"user_id", "9"}})});
    EXPECT_TRUE(setCookies(w).empty());
}

// The value has eight characters, a valid base64url length, so it is the "!" that gets reported.
// The session then starts out empty, and the new cookie holds nothing but the notice. The error is
// logged once although both get and set use the session.
TEST_F(StageFixture, DamagedCookieIsLoggedAndReplacedWhenTheSessionChanges) {
    auto w = run(
        [](web::RequestContext &ctx) {
            EXPECT_EQ(requestSession(ctx)->get("user_id"), std::nullopt);
            requestSession(ctx)->set("notice", "You must be logged in");
            ctx.response().sendHead(302);
        },
        {Name + "=damaged!"});
    EXPECT_EQ(Lines, (std::vector<std::string>{
                         "[web] [sessions] ERROR! illegal base64url data: invalid character\n"}));
    EXPECT_EQ(setCookies(w),
              (std::vector<std::string>{
                  Name + "=" + cookieFor({{"notice", "You must be logged in"}}) + Attributes}));
}

// The handler never sends a head itself; the 500 comes from the catch block in run.
TEST_F(StageFixture, ModifiedSessionStillTravelsWithTheFailureAnswer) {
    auto w = run([](web::RequestContext &ctx) {
        requestSession(ctx)->set("user_id", "5");
        throw std::runtime_error("handler failed");
    });
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(setCookies(w),
              (std::vector<std::string>{Name + "=" + cookieFor({{"user_id", "5"}}) + Attributes}));
}

// The 4000 characters grow by a third in each of two base64 layers and end up well past the 4096
// limit. That costs the client its cookie but not its answer: the status stays 200 and the error
// goes to the log.
TEST_F(StageFixture, EncodingFailureLogsAndAddsNoHeader) {
    auto w = run([](web::RequestContext &ctx) {
        requestSession(ctx)->set("big", std::string(4000, 'x'));
        ctx.response().sendHead(200);
    });
    EXPECT_EQ(w.status(), 200);
    EXPECT_TRUE(setCookies(w).empty());
    EXPECT_EQ(Lines, (std::vector<std::string>{
                         "[web] [sessions] ERROR! signedcookie: the value is too long\n"}));
}

} // namespace
} // namespace qiro::session
