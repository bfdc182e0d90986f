/*
 * Checks that a notice kept in the session cookie is handed out once and then gone. The first test
 * encodes a cookie as a client would send it back, opens a session on that request and reads the
 * notice twice.
 */
#include "app/flash.hpp"

#include "app/endpoint.hpp"
#include "http/fields.hpp"
#include "session/request_session.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qiro::app {
namespace {

TEST(GetFlash, ReturnsTheNoticeOnceAndRemovesIt) {
    auto store = std::make_shared<const session::CookieSessionStore>("flash-test-key");
    std::vector<std::string> lines;
    // The view is copied into a string, because its text need not outlive the call.
    web::RequestLog log([&](std::string_view s) { lines.emplace_back(s); });
    http::Request request;
    std::string cookie;
    ASSERT_FALSE(store->codec().encodeValue(
        SessionCookieName, {{"notice", "Wrong username or password"}, {"user_id", "3"}},
        cookie));
    request.headers().insert(boost::beast::http::field::cookie, std::string(SessionCookieName) + "=" + cookie);

    session::RequestSession s(std::string(SessionCookieName), request, log, store);
    EXPECT_EQ(getFlash(s, "notice"), "Wrong username or password");
    EXPECT_TRUE(s.isModified());
    EXPECT_EQ(s.get("notice"), std::nullopt);
    // Only the notice is taken out; the rest of the session, here the user's id, stays.
    EXPECT_EQ(s.get("user_id"), "3");
    EXPECT_EQ(getFlash(s, "notice"), "");
    EXPECT_TRUE(lines.empty());
}

TEST(GetFlash, AbsentKeyGivesEmptyTextAndLeavesTheSessionUnmodified) {
    auto store = std::make_shared<const session::CookieSessionStore>("flash-test-key");
    web::RequestLog log([](std::string_view) {});
    http::Request request;
    session::RequestSession s(std::string(SessionCookieName), request, log, store);
    EXPECT_EQ(getFlash(s, "notice"), "");
    EXPECT_FALSE(s.isModified());

    // An empty notice that is present is still read once.
    s.set("notice", "");
    // The returned text is the same as for an absent key, so the removal shows only in the lookup
    // that follows.
    EXPECT_EQ(getFlash(s, "notice"), "");
    EXPECT_EQ(s.get("notice"), std::nullopt);
}

} // namespace
} // namespace qiro::app
