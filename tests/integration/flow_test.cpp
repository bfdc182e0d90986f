// The four routes end to end: the real server against a real database, driven the way a
// browser drives it (one cookie jar, one request after the other); and the session cookie
// as the server reads, rejects and rewrites it.

#include "app/session_check.hpp"
#include "app/endpoint.hpp"
#include "login/password_hash.hpp"
#include "integration/server_fixture.hpp"
#include "session/base64.hpp"
#include "session/serialization.hpp"
#include "session/signed_cookie_codec.hpp"
#include "store/private_server.hpp"
#include "support/test_db.hpp"

#include <gtest/gtest.h>
#include <algorithm>
#include <thread>
#include <regex>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <map>

using namespace qiro::login;

using qiro::session::SessionValues;
using qiro::session::SignedCookieCodec;
using qiro::testing::Answer;
using qiro::testing::fetch;
using qiro::testing::ServerProcess;
using qiro::testing::urlEncode;

namespace {

// The name stands in the Cookie header and is also part of the signed message, so the helpers that
// send, forge and decode cookies all take it from here. It comes from the application's own
// constant.
const std::string Name(qiro::app::SessionCookieName);

// Written as it appears in the HTML, with the apostrophe escaped, because noticeOf searches the
// raw page body.
const char *const Banned = "You&#39;re banned.";
const char *const Locked = "This account is locked.";
const char *const Wrong = "Wrong username or password";
const char *const LoggedOut = "You must be logged in";
// noticeOf knows only the texts listed here. A notice left out of the list would read as no
// notice, and a check for the empty text would pass on a page that shows it.
const char *const AllNotices[] = {Banned, Locked, Wrong, LoggedOut};

/// A client with a cookie jar holding the session cookie, as a browser keeps it.
class Browser {
  public:
    // The jar's cookie goes out with the request and is updated from the answer. The last argument
    // tells fetch that the request was a HEAD. Redirects are not followed, so a caller sees the
    // 302 itself and asks for the next page on its own.
    Answer get(const std::string &path, const std::string &method = "GET") {
        return send(method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n" + cookieLine() +
                        "\r\n",
                    method == "HEAD");
    }
    // Posts the form with the jar's cookie. An empty forwardedFor sends no X-Forwarded-For header
    // at all, rather than an empty one.
    Answer login(const std::string &login, const std::string &password,
                 const std::string &forwardedFor = "") {
        std::string body = "login=" + urlEncode(login) + "&password=" + urlEncode(password);
        // Content-Length is taken from the body after URL encoding, since those are the bytes that
        // are sent.
        std::string req = "POST /login HTTP/1.1\r\nHost: localhost\r\n"
                          "Content-Type: application/x-www-form-urlencoded\r\n" +
                          cookieLine() + "Content-Length: " + std::to_string(body.size()) + "\r\n";
        if (!forwardedFor.empty())
            req += "X-Forwarded-For: " + forwardedFor + "\r\n";
        return send(req + "\r\n" + body, false);
    }
    /// Number of Set-Cookie lines of the last answer.
    int lastSetCookies() const { return lastSetCookies_; }

  private:
    std::string cookieLine() const {
        // An empty jar sends no Cookie header, as a browser does on its first visit.
        return cookie_.empty() ? "" : "Cookie: " + Name + "=" + cookie_ + "\r\n";
    }
    // Sends one request and stores the session cookie of the answer. Without an answer the test is
    // marked as failed and a default Answer is returned, with the jar and the cookie count left as
    // they were.
    Answer send(const std::string &request, bool head) {
        auto a = fetch(request, head);
        EXPECT_TRUE(a) << "no answer to " << request;
        if (!a)
            return {};
        // Reset for each answer, so that lastSetCookies() gives 0 for an answer that leaves the
        // session alone.
        lastSetCookies_ = 0;
        for (const auto &[k, v] : a->Headers) {
            if (!qiro::testing::equalsIgnoreCase(k, "Set-Cookie"))
                continue;
            ++lastSetCookies_;
            const std::string prefix = Name + "=";
            // Expects each Set-Cookie line to be the session's. A server that also sets the device
            // cookie would fail here, so the test of that cookie uses Flow::send instead.
            EXPECT_EQ(v.rfind(prefix, 0), 0u) << v;
            // Keeps what stands between "=" and the first ";": for a prefix of 5 characters and a
            // ";" at position 8, the count is 3. Without a ";" the count is huge and substr stops
            // at the end of the text. With several lines the last one stays in the jar.
            cookie_ = v.substr(prefix.size(), v.find(';') - prefix.size());
        }
        return *a;
    }
    std::string cookie_;
    int lastSetCookies_ = 0;
};

/// Which notice a page shows; the empty text when none.
std::string noticeOf(const Answer &page) {
    // The first match in list order wins, so a page showing two notices would be reported by one
    // of them only.
    for (const char *n : AllNotices)
        if (page.Body.find(n) != std::string::npos)
            return n;
    return "";
}

// The server's signing key, so that tests can forge and read its cookies.
const std::string Secret = "flow-test-secret";

// Builds a codec whose clock runs offset seconds away from the real one: -60 signs a cookie that
// is already a minute old, a positive offset signs one from the future. The clock is read again at
// each call, and the offset is copied into it.
SignedCookieCodec codecAt(std::int64_t offset, const std::string &key = Secret) {
    return SignedCookieCodec(
        key, [offset] { return std::chrono::system_clock::now() + std::chrono::seconds(offset); });
}

// Encodes the values under a cookie name. The name goes into the signature, so a value made for
// "other" is well formed and yet does not verify as the session cookie. encodeValue returns an
// error, hence the EXPECT_FALSE.
std::string cookieOf(const SignedCookieCodec &codec, const SessionValues &values,
                     const std::string &name = Name) {
    std::string value;
    EXPECT_FALSE(codec.encodeValue(name, values, value));
    return value;
}

// A valid value with one byte of its envelope flipped and then encoded again.
std::string flipped(const std::string &value, std::size_t at) {
    std::string envelope;
    EXPECT_FALSE(qiro::session::decodeBase64Url(value, envelope));
    // A position past the end means the last byte. The MAC stands last in the envelope, so a large
    // number such as 10000 hits the MAC without the caller knowing the length.
    if (at >= envelope.size())
        at = envelope.size() - 1;
    // Flipping the lowest bit always changes the byte. As the envelope is encoded again
    // afterwards, the text stays valid base64url, and the rejection has to come from the signature
    // and not from the decoding.
    envelope[at] = static_cast<char>(envelope[at] ^ 1);
    return qiro::session::encodeBase64Url(envelope);
}

// A cookie value signed with the server's key around any timestamp and payload text, so
// that tests can present envelopes the server would never write.
std::string signedEnvelope(const std::string &timestamp, const std::string &payload) {
    // The MAC covers name, timestamp and payload joined by "|". The envelope returned below
    // carries only timestamp, payload and MAC: the name is signed but not sent inside the value.
    const std::string message = Name + "|" + timestamp + "|" + payload;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), Secret.data(), static_cast<int>(Secret.size()),
         reinterpret_cast<const unsigned char *>(message.data()), message.size(), mac, &len);
    // The MAC is raw bytes and may hold a zero byte, so the string is built with its explicit
    // length. For SHA-256 that is 32 bytes.
    return qiro::session::encodeBase64Url(timestamp + "|" + payload + "|" +
                                          std::string(reinterpret_cast<char *>(mac), len));
}

// A value of exactly \p length characters that logs in account 1, grown by a filler key.
std::string loggedInOfLength(std::size_t length) {
    SignedCookieCodec codec = codecAt(0);
    // Adds one filler character per round until the encoded value has the wanted length. Base64
    // turns three bytes into four characters, so the length grows in steps and may jump over the
    // target. The loop then ends on an encoding error or on its bound, and the test fails below
    // rather than going on with a wrong length.
    for (std::size_t n = 0; n < length; ++n) {
        std::string value;
        if (codec.encodeValue(Name, {{"user_id", "1"}, {"z", std::string(n, 'p')}}, value))
            break;
        if (value.size() == length)
            return value;
    }
    ADD_FAILURE() << "no value of length " << length;
    return {};
}

// Each test gets a fresh database with two accounts and a web server process of its own. The tests
// drive it through a Browser, which keeps a cookie jar, or through send(), which takes the Cookie
// headers literally and also returns the session errors logged meanwhile.
class Flow : public qiro::testing::SharedServerSuite {
  protected:
    void SetUp() override {
        database_ = std::make_unique<qiro::testing::TestDatabase>();
        qiro::store::Db db(database_->config());
        struct Account {
            std::int64_t Id;
            const char *Login, *Password, *Salt;
        };
        // The ids are fixed because the forged cookies name accounts by them: user_id 1 is alice,
        // 2 is bob. If an insert fails, the ASSERT leaves SetUp and no server is started.
        for (const Account &a : {Account{1, "alice", "alice-password", "salt-a"},
                                 Account{2, "bob", "bob-password", "salt-b"}})
            ASSERT_FALSE(db.exec("INSERT INTO users (id, login, password_hash, salt) VALUES "
                                 "(?, ?, ?, ?)",
                                 {a.Id, std::string_view(a.Login),
                                  std::string_view(qiro::login::calcPassHash(a.Password, a.Salt)),
                                  std::string_view(a.Salt)}));
        startServer(database_->config());
    }

    // Starts the web server, and may be called again within a test to restart it with other
    // settings on the same database. The entries of more are appended to the usual environment.
    // The ASSERT at the end leaves only this function, so the calling test runs on after a failed
    // start.
    void startServer(const qiro::store::Config &c, std::string mode = "production",
                     const std::vector<std::pair<std::string, std::string>> &more = {}) {
        // Ends the old process before the new one is built. The assignment below alone would
        // construct the new process while the old one still ran, and fetch is given no port that
        // could tell the two apart.
        server_.reset();
        ServerProcess::Options o;
        // The low thresholds let a test reach a lock with 3 failures and a ban with 10. The secret
        // is the one the helpers above sign with; with another one, forged cookies would be
        // refused and sessionsSet could not read the server's.
        o.Env = {{"QIRO_DB_HOST", c.Host},          {"QIRO_DB_PORT", c.Port},
                 {"QIRO_DB_USER", c.User},          {"QIRO_DB_PASSWORD", c.Password},
                 {"QIRO_DB_NAME", c.Database},      {"QIRO_ENV", mode},
                 {"QIRO_USER_LOCK_THRESHOLD", "3"}, {"QIRO_IP_BAN_THRESHOLD", "10"},
                 {"QIRO_SESSION_SECRET", Secret}};
        o.Env.insert(o.Env.end(), more.begin(), more.end());
        server_ = std::make_unique<ServerProcess>(o);
        ASSERT_TRUE(server_->waitReady()) << server_->err();
    }

    /// The answer to \p method \p path with \p cookieLines as Cookie headers and \p body
    /// as a form, and the session error lines the server logged while answering it.
    std::pair<Answer, std::vector<std::string>> send(const std::string &method,
                                                     const std::string &path,
                                                     const std::vector<std::string> &cookieLines,
                                                     const std::string &body = "") {
        // Remembers how much the server had written so far, so that only lines added during this
        // request are searched and errors of earlier requests are not counted again.
        std::size_t logged = server_->out().size();
        std::string req = method + " " + path + " HTTP/1.1\r\nHost: x\r\n";
        // Each entry becomes a Cookie header of its own. A test can thus send two cookies in one
        // header, joined by "; ", or in two headers.
        for (const auto &c : cookieLines)
            req += "Cookie: " + c + "\r\n";
        // A POST carries the form headers even with an empty body, then with Content-Length 0, as
        // the logout test does.
        if (method == "POST")
            req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n";
        // A missing answer becomes a default Answer, so it shows up as a failed check on the
        // status or headers in the calling test.
        Answer a = fetch(req + "\r\n" + body, method == "HEAD").value_or(Answer{});
        std::vector<std::string> errors;
        std::istringstream lines(server_->out().substr(logged));
        for (std::string line; std::getline(lines, line);)
            if (line.find("[sessions]") != std::string::npos)
                errors.push_back(line);
        return {a, errors};
    }

    /// The session map carried by each Set-Cookie line of \p a, read with the server's key.
    static std::vector<SessionValues> sessionsSet(const Answer &a) {
        std::vector<SessionValues> out;
        for (const auto &[k, v] : a.Headers) {
            if (!qiro::testing::equalsIgnoreCase(k, "Set-Cookie"))
                continue;
            // As in Browser, a cookie of another name fails the test here.
            EXPECT_EQ(v.rfind(Name + "=", 0), 0u) << v;
            SessionValues values;
            // Skips the name and "=", then stops before the first ";". The 1 taken off the count
            // is the "=".
            std::string value = v.substr(Name.size() + 1, v.find(';') - Name.size() - 1);
            // Decoding also verifies the signature. A value that does not verify fails the test,
            // but an entry is still added, so the size of the result stays the number of
            // Set-Cookie lines.
            EXPECT_FALSE(codecAt(0).decodeValue(Name, value, values)) << v;
            out.push_back(values);
        }
        return out;
    }

    /// The "name=value" part of the first Set-Cookie line of \p a, as a browser sends it back.
    static std::string cookieSent(const Answer &a) {
        // Without a Set-Cookie line the result is empty. The attributes after the first ";" are
        // dropped, since a browser does not send them back.
        std::string line = a.header("Set-Cookie").value_or("");
        return line.substr(0, line.find(';'));
    }

    // Declared before server_, so it is destroyed after it: members go in reverse order, and the
    // database has to outlast the process that uses it.
    std::unique_ptr<qiro::testing::TestDatabase> database_;
    std::unique_ptr<ServerProcess> server_;
};

void expectRedirect(const Answer &a, const std::string &location) {
    // A missing Location header reads as the empty text and so fails against a real path.
    EXPECT_EQ(a.Status, 302);
    EXPECT_EQ(a.header("Location").value_or(""), location);
}

TEST_F(Flow, NoticesAreShownOnce) {
    Browser b;
    Answer first = b.get("/");
    EXPECT_EQ(first.Status, 200);
    EXPECT_EQ(first.header("Content-Type").value_or(""), "text/html; charset=UTF-8");
    EXPECT_EQ(noticeOf(first), "");
    EXPECT_EQ(b.lastSetCookies(), 0) << "an untouched session sets no cookie";

    Answer failed = b.login("alice", "wrong");
    expectRedirect(failed, "/");
    EXPECT_EQ(failed.Body, "") << "no body for a POST redirect";
    EXPECT_EQ(b.lastSetCookies(), 1);

    // The notice travels in the session cookie. The failed login writes it, and the page that
    // shows it sends a cookie without it, hence the counts 1, 1 and then 0 for the reload.
    Answer shown = b.get("/");
    EXPECT_EQ(noticeOf(shown), Wrong);
    EXPECT_EQ(b.lastSetCookies(), 1) << "reading the notice removes it";
    Answer again = b.get("/");
    EXPECT_EQ(noticeOf(again), "");
    EXPECT_EQ(b.lastSetCookies(), 0);

    // Two failures in a row keep only the latest notice; HEAD consumes it without a body.
    b.login("nobody", "x");
    b.login("nobody", "y");
    Answer head = b.get("/", "HEAD");
    EXPECT_EQ(head.Status, 200);
    EXPECT_EQ(head.Body, "");
    // The HEAD answer's cookie went into the jar, so this GET already sends a session without the
    // notice.
    EXPECT_EQ(noticeOf(b.get("/")), "");
}

TEST_F(Flow, LockBanAndTheirNotices) {
    struct Case {
        const char *Name;
        std::vector<std::pair<std::string, std::string>> Before; // login, forwarded-for
        std::string Login, Password, ForwardedFor;
        std::string Notice;
    };
    // The cases share one database, so each must trip one limit only. The first spreads alice's
    // three failures over three addresses, one each, far from the ban at 10. The second uses ten
    // different names from one address, so no account comes near the lock at 3.
    const Case cases[] = {
        {"fourth attempt on an account",
         {{"alice", "10.1.0.1"}, {"alice", "10.1.0.2"}, {"alice", "10.1.0.3"}},
         "alice",
         "alice-password",
         "10.1.0.4",
         Locked},
        {"eleventh attempt from an address",
         {{"n1", "10.2.0.1"},
          {"n2", "10.2.0.1"},
          {"n3", "10.2.0.1"},
          {"n4", "10.2.0.1"},
          {"n5", "10.2.0.1"},
          {"n6", "10.2.0.1"},
          {"n7", "10.2.0.1"},
          {"n8", "10.2.0.1"},
          {"n9", "10.2.0.1"},
          {"n10", "10.2.0.1"}},
         "bob",
         "bob-password",
         "10.2.0.1",
         Banned},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        Browser b;
        for (const auto &[login, addr] : c.Before)
            expectRedirect(b.login(login, "wrong", addr), "/");
        // The password is right in both cases. The refusal can therefore only come from the lock
        // or the ban, and the notice tells which.
        expectRedirect(b.login(c.Login, c.Password, c.ForwardedFor), "/");
        EXPECT_EQ(noticeOf(b.get("/")), c.Notice);
    }
    Answer report = fetch("GET /report HTTP/1.1\r\nHost: x\r\n\r\n").value_or(Answer{});
    EXPECT_EQ(report.Status, 200);
    // Only the address with ten failures and the account with three are listed; bob, refused
    // because of his address, is not locked.
    EXPECT_EQ(report.Body, R"({"banned_ips":["10.2.0.1"],"locked_users":["alice"]})");
}

TEST_F(Flow, LoginShowsTheUserPage) {
    Browser b;
    expectRedirect(b.login("alice", "alice-password", "203.0.113.5"), "/mypage");
    // Two logins from different addresses are needed because the page shows the one before the
    // current login: .5 has to appear and .6 must not.
    Answer ok = b.login("alice", "alice-password", "203.0.113.6");
    expectRedirect(ok, "/mypage");
    EXPECT_EQ(ok.Body, "");
    EXPECT_EQ(b.lastSetCookies(), 1);

    Answer page = b.get("/mypage");
    EXPECT_EQ(page.Status, 200);
    EXPECT_NE(page.Body.find("alice"), std::string::npos);
    EXPECT_NE(page.Body.find("203.0.113.5"), std::string::npos) << "the previous login";
    EXPECT_EQ(page.Body.find("203.0.113.6"), std::string::npos) << "not the current one";
    EXPECT_EQ(b.lastSetCookies(), 0) << "reading the session does not renew it";
    EXPECT_EQ(b.get("/mypage/").Status, 200);

    // A failed login for another account leaves the first one logged in.
    expectRedirect(b.login("bob", "wrong"), "/");
    Answer still = b.get("/mypage");
    EXPECT_EQ(still.Status, 200);
    EXPECT_NE(still.Body.find("alice"), std::string::npos);
}

// A form longer than QIRO_FORM_MAX_BYTES is the attempt of no login name, recorded like
// any other with its whole address; unset, a form of 1 MiB is read as ever.
TEST_F(Flow, AFormOverTheSettingIsTheAttemptOfNoName) {
    // 310 characters, much longer than a real address, so that a shortened one in the log would
    // not compare equal.
    const std::string address = "203.0.113." + std::string(300, '7');
    auto post = [&](const std::string &body) {
        return fetch("POST /login HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + address +
                     "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body)
            .value_or(Answer{});
    };
    // Reads the newest attempt by its highest id, over a connection of its own for each call.
    auto lastRow = [&] {
        qiro::store::Db db(database_->config());
        std::string login, ip;
        EXPECT_FALSE(db.queryRow("SELECT login, ip FROM login_log ORDER BY id DESC LIMIT 1", {},
                                 {&login, &ip}));
        return std::pair(login, ip);
    };
    // These 40 characters are a complete, correct login. The pad field only brings the form to a
    // chosen length, so whether the login succeeds depends on the size alone.
    const std::string login = "login=alice&password=alice-password&pad=";
    expectRedirect(post(login + std::string(1024 * 1024, 'p')), "/mypage");
    EXPECT_EQ(lastRow(), std::pair(std::string("alice"), address));

    // The restart keeps the database, so alice's account and the rows logged so far are still
    // there.
    startServer(database_->config(), "production", {{"QIRO_FORM_MAX_BYTES", "64"}});
    // 40 characters and 24 of padding make exactly 64, which is still accepted. One more "p" makes
    // 65, and the same correct credentials are refused.
    const std::string fits = login + std::string(64 - login.size(), 'p');
    expectRedirect(post(fits), "/mypage");
    EXPECT_EQ(lastRow(), std::pair(std::string("alice"), address));
    expectRedirect(post(fits + "p"), "/");
    EXPECT_EQ(lastRow(), std::pair(std::string(""), address)) << "nothing of the form is kept";
    // The connection and the server go on: the next login is read as ever.
    expectRedirect(post(fits), "/mypage");
}

TEST_F(Flow, UserPageWithoutLoginRedirects) {
    Browser b;
    Answer a = b.get("/mypage");
    expectRedirect(a, "/");
    // A redirect that answers a GET has a small HTML body, while the redirects after a POST are
    // checked to have none.
    EXPECT_EQ(a.Body, "<a href=\"/\">Found</a>.\n\n");
    EXPECT_EQ(a.header("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_EQ(noticeOf(b.get("/")), LoggedOut);
}

TEST_F(Flow, UnknownRoutesAndEmptyReport) {
    struct Case {
        std::string Request;
        int Status;
        std::string Body;
    };
    // A known path with the wrong method answers 404 and not 405, and paths are case-sensitive.
    // The report of an empty database has empty lists, not null.
    const Case cases[] = {
        {"GET /login HTTP/1.1\r\nHost: x\r\n\r\n", 404, "404 page not found\n"},
        {"POST /report HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 404,
         "404 page not found\n"},
        {"GET /MyPage HTTP/1.1\r\nHost: x\r\n\r\n", 404, "404 page not found\n"},
        {"GET /report HTTP/1.1\r\nHost: x\r\n\r\n", 200, R"({"banned_ips":[],"locked_users":[]})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Request);
        auto a = fetch(c.Request);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->Status, c.Status);
        EXPECT_EQ(a->Body, c.Body);
    }
    auto report = fetch("GET /report HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(report->header("Content-Type").value_or(""), "application/json; charset=UTF-8");
}

TEST_F(Flow, UserPageAcceptsOrRejectsTheCookie) {
    const std::string good = cookieOf(codecAt(0), {{"user_id", "1"}});
    // The complete log line, since the errors are compared for equality and not searched.
    const std::string notValid = "[web] [sessions] ERROR! signedcookie: the value is not valid";
    // The timestamp as the envelope carries it: whole seconds since the epoch, in decimal.
    const std::string now = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    // A payload with valid content, so that the rows built with signedEnvelope are wrong in one
    // part only and reach the check they are meant for.
    const std::string loggedIn =
        qiro::session::encodeBase64Url(qiro::session::serializeValues({{"user_id", "1"}}));
    struct Case {
        const char *What;
        std::string Value;
        std::string Error; // empty: accepted, the user page of alice
        bool Read = true;  // false: passed over unread, as if absent
    };
    // The timestamp has ten digits and a "|" follows, so position 0 lies in the timestamp, 14 in
    // the payload, and 10000 is clamped to the last MAC byte. 2592000 seconds are 30 days. The
    // 4097 characters are no multiple of 4 either, yet the expected error is the one about length:
    // that check comes before the decoding.
    const Case cases[] = {
        {"valid", good, ""},
        {"timestamp byte changed", flipped(good, 0), notValid},
        {"payload byte changed", flipped(good, 14), notValid},
        {"MAC byte changed", flipped(good, 10000), notValid},
        {"made for another cookie name", cookieOf(codecAt(0), {{"user_id", "1"}}, "other"),
         notValid},
        {"made with another key", cookieOf(codecAt(0, "another-key"), {{"user_id", "1"}}),
         notValid},
        // A minute off either way keeps the clocks of test and server out of the result.
        {"nearly 30 days old", cookieOf(codecAt(-2592000 + 60), {{"user_id", "1"}}), ""},
        {"older than 30 days", cookieOf(codecAt(-2592000 - 60), {{"user_id", "1"}}),
         "[web] [sessions] ERROR! signedcookie: expired timestamp"},
        {"from the future", cookieOf(codecAt(86400 * 365), {{"user_id", "1"}}), ""},
        {"4096 characters", loggedInOfLength(4096), ""},
        {"4097 characters", std::string(4097, 'A'),
         "[web] [sessions] ERROR! signedcookie: the value is too long"},
        {"not base64url", good.substr(0, 8) + "*" + good.substr(9),
         "[web] [sessions] ERROR! illegal base64url data: invalid character"},
        {"cut short", good.substr(0, good.size() - 1),
         "[web] [sessions] ERROR! illegal base64url data: length is not a multiple of 4"},
        {"fewer than three parts", qiro::session::encodeBase64Url(now + "|" + loggedIn),
         "[web] [sessions] ERROR! signedcookie: the value is malformed"},
        // Signed with the key, yet not what the server writes.
        {"a timestamp that is not a number", signedEnvelope(now + "x", loggedIn),
         "[web] [sessions] ERROR! signedcookie: invalid timestamp"},
        {"a payload that is not base64url", signedEnvelope(now, "AAA*"),
         "[web] [sessions] ERROR! illegal base64url data: invalid character"},
        {"a payload that is not session data",
         signedEnvelope(now, qiro::session::encodeBase64Url("\x07user_id=1")),
         "[web] [sessions] ERROR! session data: unknown format"},
        {"in double quotes", "\"" + good + "\"", ""},
        {"holding a byte above 0x7E", good + "\xC3\xA9", "", false},
        {"holding a backslash", "\\" + good, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.What);
        // Goes through send and not a Browser, so no cookie is carried over from one case to the
        // next.
        auto [a, errors] = send("GET", "/mypage", {Name + "=" + c.Value});
        // A value with bytes not allowed in a cookie is treated as if no cookie had come. The
        // visitor is redirected like one not logged in, but nothing is logged, unlike for a value
        // that was read and rejected.
        if (!c.Read) {
            EXPECT_EQ(a.Status, 302) << "no session, so no login";
            EXPECT_TRUE(errors.empty()) << errors.front();
            continue;
        }
        if (c.Error.empty()) {
            EXPECT_EQ(a.Status, 200);
            EXPECT_NE(a.Body.find("alice"), std::string::npos);
            EXPECT_TRUE(errors.empty()) << errors.front();
            EXPECT_TRUE(sessionsSet(a).empty()) << "reading a session does not renew it";
            continue;
        }
        EXPECT_EQ(a.Status, 302);
        EXPECT_EQ(a.header("Location").value_or(""), "/");
        EXPECT_EQ(errors, std::vector<std::string>{c.Error}) << "logged once, at load";
        // The new session holds the notice alone: nothing of the rejected value is carried over.
        EXPECT_EQ(sessionsSet(a),
                  (std::vector<SessionValues>{{{"notice", "You must be logged in"}}}))
            << "the redirect's cookie replaces the rejected one";
    }
}

TEST_F(Flow, OnlyTheFirstCookieOfTheNameIsRead) {
    const std::string bob = Name + "=" + cookieOf(codecAt(0), {{"user_id", "2"}});
    const std::string alice = Name + "=" + cookieOf(codecAt(0), {{"user_id", "1"}});
    // Two cookies in one header: the first one, bob's, decides whose page is shown.
    auto [both, none] = send("GET", "/mypage", {bob + "; " + alice});
    EXPECT_NE(both.Body.find("bob"), std::string::npos);
    // Two headers this time. The valid cookie in the second is not tried, and the single logged
    // error belongs to the first.
    auto [badFirst, errors] = send("GET", "/mypage", {Name + "=AAAA", alice});
    EXPECT_EQ(badFirst.Status, 302) << "a damaged first cookie is not made up for by a second";
    EXPECT_EQ(errors.size(), 1u);
}

TEST_F(Flow, ReportNeverReadsTheCookie) {
    // If the report loaded the session, this value would leave an error line and a replacement
    // cookie; neither may appear.
    auto [a, errors] = send("GET", "/report", {Name + "=damaged!!"});
    EXPECT_EQ(a.Status, 200);
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(sessionsSet(a).empty());
}

// Logging out takes the account out of the session and leaves the rest of it; only a
// POST does it.
TEST_F(Flow, LogoutEndsTheLogin) {
    auto [ok, e1] = send("POST", "/login", {}, "login=alice&password=alice-password");
    std::string cookie = cookieSent(ok);
    // Puts a notice beside alice's login, so that the logout has something to leave in place.
    auto [failed, e2] = send("POST", "/login", {cookie}, "login=bob&password=x");
    cookie = cookieSent(failed);

    auto [out, e3] = send("POST", "/logout", {cookie});
    EXPECT_EQ(out.Status, 302);
    EXPECT_EQ(out.header("Location"), "/");
    // The account is gone from the session and the unread notice is still there.
    EXPECT_EQ(sessionsSet(out),
              (std::vector<SessionValues>{{{"notice", "Wrong username or password"}}}));
    auto [page, e4] = send("GET", "/mypage", {cookieSent(out)});
    EXPECT_EQ(page.Status, 302) << "logged out";
    EXPECT_EQ(page.header("Location"), "/");

    // Sends the cookie from before the logout, which still holds the login. The request after it
    // shows that this GET ended nothing.
    auto [get, e5] = send("GET", "/logout", {cookie});
    EXPECT_EQ(get.Status, 404);
    auto [still, e6] = send("GET", "/mypage", {cookie});
    EXPECT_EQ(still.Status, 200) << "the cookie from before the logout is unchanged";
    EXPECT_TRUE(e1.empty() && e2.empty() && e3.empty() && e4.empty() && e5.empty());
}

TEST_F(Flow, NoticesComeAndGoBesideTheLogin) {
    const std::string wrong = "Wrong username or password";
    // The login is bound to alice's credentials of this moment.
    qiro::login::User alice;
    // Must match the password and salt that SetUp stores for alice, or the check computed here
    // differs from the one in the server's cookie.
    alice.PasswordHash = qiro::login::calcPassHash("alice-password", "salt-a");
    alice.Salt = "salt-a";
    const std::string check = qiro::app::credentialCheck(alice, Secret);
    auto [ok, e1] = send("POST", "/login", {}, "login=alice&password=alice-password");
    // Compares the whole session, so an extra or a missing key fails as well. The later steps
    // expect the same user_check, unchanged by the notice coming and going.
    ASSERT_EQ(sessionsSet(ok),
              (std::vector<SessionValues>{{{"user_check", check}, {"user_id", "1"}}}));
    std::string cookie = cookieSent(ok);

    // A failed login for another account adds the notice and keeps the user.
    auto [failed, e2] = send("POST", "/login", {cookie}, "login=bob&password=x");
    EXPECT_EQ(sessionsSet(failed),
              (std::vector<SessionValues>{
                  {{"notice", wrong}, {"user_check", check}, {"user_id", "1"}}}));
    cookie = cookieSent(failed);

    // HEAD runs the page in full, so it takes the notice although no body is sent.
    auto [head, e3] = send("HEAD", "/", {cookie});
    EXPECT_EQ(head.Status, 200);
    EXPECT_EQ(sessionsSet(head),
              (std::vector<SessionValues>{{{"user_check", check}, {"user_id", "1"}}}));
    cookie = cookieSent(head);
    // The notice was used up by the HEAD, so this page shows none and has no reason to set a
    // cookie.
    auto [page, e4] = send("GET", "/", {cookie});
    EXPECT_EQ(page.Body.find(wrong), std::string::npos);
    EXPECT_TRUE(sessionsSet(page).empty());
    EXPECT_TRUE(e1.empty() && e2.empty() && e3.empty() && e4.empty());
}

TEST(FlowDatabase, DownThenBackWithoutRestart) {
    // A database server of its own, because this test stops it and would otherwise cut off the
    // tests sharing one.
    qiro::testing::PrivateServer mariadb;
    mariadb.start();
    // Taken once and used for the whole test. The web server keeps these settings too, so the
    // database has to come back under the same host and port after its restart.
    qiro::store::Config c = mariadb.config();
    {
        // The inner block closes this connection before the web server starts and the database is
        // stopped.
        qiro::store::Db db(c);
        ASSERT_FALSE(db.exec("INSERT INTO users (id, login, password_hash, salt) VALUES (1, "
                             "'alice', ?, 's')",
                             {std::string_view(qiro::login::calcPassHash("pw", "s"))}));
    }
    ServerProcess::Options o;
    o.Env = {{"QIRO_DB_HOST", c.Host},     {"QIRO_DB_PORT", c.Port},
             {"QIRO_DB_USER", c.User},     {"QIRO_DB_PASSWORD", c.Password},
             {"QIRO_DB_NAME", c.Database}, {"QIRO_ENV", "production"}};
    ServerProcess server(o);
    ASSERT_TRUE(server.waitReady()) << server.err();

    // Stopped only after the web server was ready, so this covers losing a working database, not
    // starting without one.
    mariadb.stop();
    Browser b;
    EXPECT_EQ(b.get("/").Status, 200) << "the login form needs no database";
    // The password is right, yet with the database away the visitor gets the same notice as for a
    // wrong one. The real cause is only in the server's log.
    expectRedirect(b.login("alice", "pw"), "/");
    EXPECT_EQ(noticeOf(b.get("/")), Wrong);
    Answer report = b.get("/report");
    EXPECT_EQ(report.Status, 503);
    EXPECT_EQ(report.Body, "503 report unavailable\n");

    // The operator reads what failed, once a second at most for each kind, and when the
    // database is back; never the password.
    static const std::regex failure(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d qiro-web: database: account )"
                                    R"(lookup failed: Error 2002: Can't connect[^\n]*\n)");
    // Counts the matches that do not overlap. The iterators point into text, so it has to live
    // until the count is done; a temporary passed by the caller does.
    auto count = [](const std::string &text, const std::regex &re) {
        return std::distance(std::sregex_iterator(text.begin(), text.end(), re),
                             std::sregex_iterator());
    };
    EXPECT_EQ(count(server.err(), failure), 1) << server.err();
    // Longer than the one second for which further failures of a kind are held back. The next
    // failed login therefore writes a line again, now with the number left out in between.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    expectRedirect(b.login("alice", "pw"), "/");
    static const std::regex leftOut(R"(database: account lookup failed: [^\n]*\()"
                                    R"(\d+ more like it left out\)\n)");
    EXPECT_EQ(count(server.err(), leftOut), 1) << server.err();

    mariadb.start();
    // The same server process logs in again, and the log has to tell exactly once that the
    // database is back.
    expectRedirect(b.login("alice", "pw"), "/mypage");
    EXPECT_EQ(b.get("/mypage").Status, 200);
    EXPECT_EQ(b.get("/report").Status, 200);
    static const std::regex back(R"(qiro-web: database: answers again after \d+ failures\n)");
    EXPECT_EQ(count(server.err(), back), 1) << server.err();
    EXPECT_EQ(server.err().find(c.Password), std::string::npos);
}

// A start whose database cannot be reached says so once and serves as ever; a production
// start without templates says that too.
TEST(FlowDatabase, StartWarnsOfWhatWillFail) {
    struct Case {
        const char *Name;
        std::vector<std::pair<std::string, std::optional<std::string>>> Env;
        std::string WorkDir;
        // Searched for within the output, so a row may stop where the text begins to depend on the
        // client library or the machine.
        std::string Warning;
    };
    const Case cases[] = {
        {"a port that is no number",
         {{"QIRO_DB_PORT", "x"}},
         std::string(QIRO_SOURCE_DIR) + "/webapp/app",
         "qiro-web: warning: QIRO_DB_PORT \"x\" is not a port (a whole number from 1 to 65535): "
         "no connection to the database can be made, and every login is refused\n"},
        {"nothing listens on the port",
         {{"QIRO_DB_HOST", "127.0.0.1"}, {"QIRO_DB_PORT", "1"}},
         std::string(QIRO_SOURCE_DIR) + "/webapp/app",
         "qiro-web: warning: the database does not answer (Error 2002: Can't connect"},
        {"a wrong password",
         {{"QIRO_DB_PASSWORD", "wrong-secret-pw"}},
         std::string(QIRO_SOURCE_DIR) + "/webapp/app",
         "qiro-web: warning: the database does not answer (Error 1045: Access denied for user"},
        {"an unknown database",
         {{"QIRO_DB_NAME", "no_such_db"}},
         std::string(QIRO_SOURCE_DIR) + "/webapp/app",
         "qiro-web: warning: the database does not answer (Error 1049: Unknown database "
         "'no_such_db'); serving goes on, and logins are refused until it does\n"},
        {"no templates in the working directory",
         {},
         std::string(QIRO_SOURCE_DIR) + "/webapp",
         "qiro-web: warning: no templates in " + std::string(QIRO_SOURCE_DIR) +
             "/webapp/templates: every page will answer 500 (is the working directory "
             "webapp/app?)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        ServerProcess::Options o;
        o.Env = c.Env;
        o.Env.emplace_back("QIRO_ENV", "production");
        o.WorkDir = c.WorkDir;
        // Lives for one round only: the process ends before the next case starts its own.
        ServerProcess server(o);
        ASSERT_TRUE(server.waitReady()) << server.err();
        // The server can be ready before its warning has arrived here, so this waits for the first
        // text, at most 200 times 10 ms, or 2 seconds. If nothing comes, the checks below fail.
        for (int i = 0; i < 200 && server.err().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::string err = server.err();
        EXPECT_NE(err.find(c.Warning), std::string::npos) << err;
        // One newline means one line: the warning is given once and nothing else is written beside
        // it.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(err.find("wrong-secret-pw"), std::string::npos);
        EXPECT_EQ(server.out(), "");
    }
}

} // namespace

// With trusted devices on, a successful login's answer also sets the device cookie, and
// the browser that sends it back gets past the lock an attack put on the account, while a
// browser without it does not.
TEST_F(Flow, ATrustedDeviceCookieGetsPastTheLock) {
    // Restarts with the same secret, accounts and lock threshold of 3; only the device setting is
    // added.
    startServer(database_->config(), "production", {{"QIRO_TRUSTED_DEVICES", "2"}});
    const std::string right = "login=alice&password=alice-password";
    auto [home, homeErrors] = send("POST", "/login", {}, right);
    expectRedirect(home, "/mypage");
    std::string device;
    int cookies = 0;
    // Walks the headers itself, because sessionsSet expects each Set-Cookie line to be the
    // session's.
    for (const auto &[k, v] : home.Headers) {
        if (!qiro::testing::equalsIgnoreCase(k, "Set-Cookie"))
            continue;
        ++cookies;
        if (v.rfind("morvek_web_device=", 0) == 0)
            device = v;
    }
    EXPECT_EQ(cookies, 2) << "the session's and the device's";
    ASSERT_FALSE(device.empty());
    EXPECT_NE(device.find("; Path=/;"), std::string::npos) << device;
    EXPECT_NE(device.find("; HttpOnly; SameSite=Lax"), std::string::npos) << device;
    // Three failures reach the lock threshold. They share one address with the other logins here,
    // and stay well below the 10 that would ban it.
    for (int i = 0; i < 3; ++i)
        send("POST", "/login", {}, "login=alice&password=guess");
    // The right password without the cookie is refused, which shows that the lock is in force.
    // Without this step the success below would prove nothing.
    auto [stranger, strangerErrors] = send("POST", "/login", {}, right);
    expectRedirect(stranger, "/");
    // Sends the device cookie alone, cut to its name=value part and without a session cookie, so
    // that the login can only get past the lock because of it.
    auto [mine, mineErrors] = send("POST", "/login", {device.substr(0, device.find(';'))}, right);
    expectRedirect(mine, "/mypage");
}
