/*
 * Checks how a session cookie is picked out of a request's Cookie headers and how the session
 * behaves once it is used. One test calls findCookie on raw header lines; the others put cookies
 * into the fixture's Request, build a RequestSession on it and watch its values, its modified flag
 * and the captured log.
 */
#include "session/request_session.hpp"

#include "http/fields.hpp"
#include "session/session_test_support.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qiro::session {
namespace {

using namespace test;

struct SessionFixture : testing::Test, CapturedLog {
    std::shared_ptr<const CookieSessionStore> Store =
        std::make_shared<CookieSessionStore>("session-test-key", fixedClock(Now));
    http::Request Request;

    std::string cookieFor(const SessionValues &values) { return encoded(Store->codec(), values); }
    void addCookieHeader(const std::string &line) {
        Request.headers().insert(boost::beast::http::field::cookie, line);
    }
    RequestSession session() { return RequestSession(Name, Request, Log, Store); }
};

TEST_F(SessionFixture, FindsTheFirstUsableCookieOfTheNameAcrossHeaders) {
    struct Case {
        std::vector<std::string> Headers;
        std::optional<std::string> Value;
    };
    // A candidate that breaks the value syntax is passed over and the search goes on, even into
    // the next header. The value """ loses its outer quotes and leaves a lone ", which is refused,
    // so "next" is found; an opening quote without its partner is refused too. An empty value
    // still counts as found. The literal with \x7F is split because the hex escape would otherwise
    // swallow the following b.
    const Case cases[] = {
        {{}, std::nullopt},
        {{"other=1; morvek_web_session_x=2"}, std::nullopt},
        {{"a=1;morvek_web_session=first; morvek_web_session=second"}, "first"},
        {{"a=1", "  morvek_web_session=first  ", "morvek_web_session=second"}, "first"},
        {{"morvek_web_session=\"quoted\""}, "quoted"},
        {{"morvek_web_session=\"\"\"", "morvek_web_session=next"}, "next"},
        {{"morvek_web_session=a\\b; morvek_web_session=ok"}, "ok"},
        {{"morvek_web_session=a\x7F"
          "b; morvek_web_session=ok"},
         "ok"},
        {{"morvek_web_session=\"half; morvek_web_session=ok"}, "ok"},
        {{"morvek_web_session=a b"}, "a b"},
        {{"morvek_web_session="}, ""},
        {{"MORVEK_WEB_SESSION=upper"}, std::nullopt},
    };
    for (const auto &c : cases) {
        http::Fields fields;
        for (const auto &h : c.Headers)
            fields.insert(boost::beast::http::field::cookie, h);
        auto found = findCookie(fields, Name);
        EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.Value)
            << testing::PrintToString(c.Headers);
    }
}

TEST_F(SessionFixture, LoadsOnlyTheFirstCookieOfTheName) {
    addCookieHeader("morvek_web_session=" + cookieFor({{"user_id", "1"}}));
    addCookieHeader("morvek_web_session=" + cookieFor({{"user_id", "2"}}));
    auto s = session();
    EXPECT_EQ(s.get("user_id"), "1");
    EXPECT_TRUE(Lines.empty());
}

// A quote is outside the base64url alphabet, so the value would fail to decode if the quotes were
// still on it.
TEST_F(SessionFixture, QuotedValueIsDecodedWithoutItsQuotes) {
    addCookieHeader("morvek_web_session=\"" + cookieFor({{"user_id", "7"}}) + "\"");
    auto s = session();
    EXPECT_EQ(s.get("user_id"), "7");
}

// The cookie is well formed but signed with another key, so it gets as far as the signature check.
// The first get triggers the load and its log line; the later set and get must not load again, or
// Lines would hold a second entry.
TEST_F(SessionFixture, DamagedCookieIsLoggedOnceAndLeavesAnEmptySession) {
    CookieSessionStore other("another-key");
    std::string forged;
    ASSERT_FALSE(other.codec().encodeValue(Name, {{"user_id", "1"}}, forged));
    addCookieHeader("morvek_web_session=" + forged);
    auto s = session();
    EXPECT_TRUE(Lines.empty()) << "nothing is read before the first operation";
    EXPECT_EQ(s.get("user_id"), std::nullopt);
    s.set("notice", "hi");
    EXPECT_EQ(s.get("notice"), "hi");
    EXPECT_EQ(Lines, (std::vector<std::string>{
                         "[web] [sessions] ERROR! signedcookie: the value is not valid\n"}));
}

// The flag records the call, not a difference: removing an absent key sets it, and so does writing
// back the value 7 that the cookie already holds. Only reading leaves it clear.
TEST_F(SessionFixture, EverySetAndRemoveMarksModified) {
    auto s = session();
    EXPECT_FALSE(s.get("missing"));
    EXPECT_FALSE(s.isModified());
    s.remove("missing");
    EXPECT_TRUE(s.isModified());

    addCookieHeader("morvek_web_session=" + cookieFor({{"user_id", "7"}}));
    auto t = session();
    t.set("user_id", "7");
    EXPECT_TRUE(t.isModified());
    EXPECT_EQ(t.get("user_id"), "7");
}

} // namespace
} // namespace qiro::session
