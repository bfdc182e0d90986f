// Hostile input against the real server and a real database: framing that could smuggle a
// second request, malformed escapes, hostile bytes in the posted form and in the forwarded
// address, and stored markup shown on the pages. Every attempt must leave exactly one row
// holding the bytes sent, so that no content can keep an attempt out of the lock and the ban.

#include "login/password_hash.hpp"
#include "integration/server_fixture.hpp"
#include "store/private_server.hpp"
#include "support/test_db.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace qiro::login;

namespace qiro::testing {
namespace {

using namespace std::string_literals;

// Requests are built here as raw bytes and sent over sockets to one server process, which shares
// one test database with the tests. A test then looks at up to three results: the answer on the
// socket, the rows read straight from login_log, and the pages or the JSON report that show the
// stored bytes again. The log is emptied before each test, so counts of failures and rows start
// from zero, while the accounts and the server stay for the whole suite. Expected outcomes follow
// from the server's two thresholds, three failures for an account and ten for an address.
const char *const Banned = "You&#39;re banned.";
const char *const Locked = "This account is locked.";
const char *const Wrong = "Wrong username or password";

// Puts the body after its own exact Content-Length and sends it as given, so malformed escapes and
// multipart bytes reach the server unchanged. Text in extraHead must be whole header lines, each
// with its CRLF, because it is pasted between two others.
std::string form(const std::string &body, const std::string &extraHead = "",
                 const std::string &type = "application/x-www-form-urlencoded") {
    return "POST /login HTTP/1.1\r\nHost: t\r\nContent-Type: " + type + "\r\n" + extraHead +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Both form values are percent-encoded, so that NUL, quotes or broken UTF-8 can travel in them.
// The forwarded address is not: its bytes go raw into the header line, which is why a NUL there
// spoils the whole request. An empty address leaves the header out, and the server then records
// the peer's own address.
std::string loginForm(const std::string &login, const std::string &password,
                      const std::string &forwardedFor = "") {
    return form("login=" + urlEncode(login) + "&password=" + urlEncode(password),
                forwardedFor.empty() ? "" : "X-Forwarded-For: " + forwardedFor + "\r\n");
}

/// One row of login_log, as read back.
struct Row {
    // Null when the attempt matched no account. The tests expect Value to be 0 then.
    store::NullableInt UserId;
    // Compared as byte strings with their length, so a NUL or invalid UTF-8 in them counts like
    // any other byte.
    std::string Login, Ip;
    std::int64_t Succeeded = 0;
};

class Hostile : public SharedServerSuite {
  protected:
    // The order matters: the connection needs the database, the accounts are inserted through the
    // connection, and the server's environment is filled from the same configuration.
    static void SetUpTestSuite() {
        SharedServerSuite::SetUpTestSuite();
        database_ = new TestDatabase();
        db_ = new store::Db(database_->config());
        // The salt hashed here must be the one stored in the row, or no account could log in. The
        // view of the hash points into a temporary string, which lives until the end of the full
        // expression and so outlasts the call to exec.
        for (const auto &[id, login, password] : accounts())
            ASSERT_FALSE(db_->exec(
                "INSERT INTO users (id, login, password_hash, salt) VALUES (?, ?, ?, ?)",
                {id, std::string_view(login), std::string_view(login::calcPassHash(password, "salt")),
                 std::string_view("salt")}));
        const store::Config &c = database_->config();
        // The tests count on these thresholds: after three failures the fourth attempt on an
        // account is refused, and after ten the eleventh from an address. Changing either number
        // means changing the loops and expected notices below.
        server_ = new ServerProcess({.Env = {{"QIRO_DB_HOST", c.Host},
                                             {"QIRO_DB_PORT", c.Port},
                                             {"QIRO_DB_USER", c.User},
                                             {"QIRO_DB_PASSWORD", c.Password},
                                             {"QIRO_DB_NAME", c.Database},
                                             {"QIRO_ENV", "production"},
                                             {"QIRO_USER_LOCK_THRESHOLD", "3"},
                                             {"QIRO_IP_BAN_THRESHOLD", "10"}}});
        ASSERT_TRUE(server_->waitReady()) << server_->err();
    }
    // Frees in the reverse order of creation, so that the server and the connection go before the
    // database they use.
    static void TearDownTestSuite() {
        delete server_;
        delete db_;
        delete database_;
        SharedServerSuite::TearDownTestSuite();
    }
    void SetUp() override { clearLog(); }

    // Ids are fixed here instead of generated, since the cases below name accounts by them: 1 and
    // 2 as the expected user_id, 10 to 13 to find a login name and its password.
    struct Account {
        std::int64_t Id;
        std::string Login, Password;
    };
    // Accounts 10 and up carry markup in their login names, as provisioned from outside.
    static const std::vector<Account> &accounts() {
        // Returned by reference to one static vector, so begin() and end() taken from two separate
        // calls belong to the same range.
        static const std::vector<Account> all = {
            {1, "alice", "alice-password"},
            {2, "bob", "bob-password"},
            {10, "<script>alert(1)</script>", "pw-10"},
            {11, "\"'><img src=x onerror=alert(1)>", "pw-11"},
            {12, "javascript:alert(1)", "pw-12"},
            {13, "a&b+c", "pw-13"},
        };
        return all;
    }

    // A failed ASSERT leaves only this function. Called from SetUp it still keeps the test body
    // from running, but called inside a test's loop it marks the failure and the loop goes on.
    static void clearLog() { ASSERT_FALSE(db_->exec("DELETE FROM login_log")); }

    // Rows come in id order. Errors are checked at the query, at each scan and once more after the
    // loop, so that a read broken off midway does not pass for a shorter log.
    static std::vector<Row> logRows() {
        std::vector<Row> out;
        store::Error err;
        auto rows = db_->query("SELECT user_id, login, ip, succeeded FROM login_log WHERE id > ? "
                               "ORDER BY id",
                               {std::int64_t{0}}, err);
        EXPECT_FALSE(err) << err.Message;
        while (rows.next()) {
            // The scan targets must stand in the order of the columns in the SELECT.
            Row r;
            EXPECT_FALSE(rows.scan({&r.UserId, &r.Login, &r.Ip, &r.Succeeded}));
            out.push_back(r);
        }
        EXPECT_FALSE(rows.err());
        return out;
    }

    /// The notice that the page after the redirect \p a shows, following its cookie.
    static std::string noticeAfter(const Answer &a) {
        // Only the part before the first semicolon goes back to the server: "name=value; Path=/"
        // becomes "name=value". Without a semicolon find gives npos and the whole text is kept;
        // without the header the cookie is sent empty.
        std::string cookie = a.header("Set-Cookie").value_or("");
        auto page =
            fetch("GET / HTTP/1.1\r\nHost: t\r\nCookie: " + cookie.substr(0, cookie.find(';')) +
                  "\r\n\r\n");
        if (!page)
            return "(no answer)";
        // Gives the first notice found in the page. An empty result means a page without any of
        // the three, which differs from the text returned above when no page came at all.
        for (const char *n : {Banned, Locked, Wrong})
            if (page->Body.find(n) != std::string::npos)
                return n;
        return "";
    }

    /// GET \p path with the session cookie of the answer \p a.
    static Answer getWithCookieOf(const Answer &a, const std::string &path) {
        std::string cookie = a.header("Set-Cookie").value_or("");
        // A missing reply becomes an empty Answer, so callers can compare its fields without
        // testing for it first.
        return fetch("GET " + path + " HTTP/1.1\r\nHost: t\r\nCookie: " +
                     cookie.substr(0, cookie.find(';')) + "\r\n\r\n")
            .value_or(Answer{});
    }

    static Answer report() {
        return fetch("GET /report HTTP/1.1\r\nHost: t\r\n\r\n").value_or(Answer{});
    }

    // Static because a new fixture object is made for each test, while these have to last for the
    // suite.
    static inline TestDatabase *database_ = nullptr;
    static inline store::Db *db_ = nullptr;
    static inline ServerProcess *server_ = nullptr;
};

// Each request carries a second one where a reader that frames the body differently (a
// proxy in front) would see it. It must never be answered as a request of its own: the
// request is refused with the bare 400, or its body fails and the connection closes.
TEST_F(Hostile, FramingThatCouldSmuggleARequestIsRefused) {
    // A complete request of 35 bytes. Its target appears nowhere else, so finding it in the
    // server's output would show that these bytes were taken as a request.
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
    // The length a reader needs to take the second request as the body of the first. With
    // "Content-Length: 0" beside "Content-Length: 35", one reader sees a body and another sees a
    // new request.
    const std::string length = std::to_string(smuggled.size());
    // Stops before the blank line, so each case can add its own fields. The path has no route, so
    // a request whose head is accepted is answered 404.
    const std::string post = "POST /framing HTTP/1.1\r\nHost: t\r\n";
    const std::string longText(65540, 'x');
    struct Case {
        const char *What;
        std::string Bytes;
        int Status; // 400: the bare answer; otherwise the answer, then the close
    };
    // The status tells where a request fails. A faulty head gives 400; a sound head with a faulty
    // chunked body gives 404 and then the close. In "3\r\nabcdef", for instance, the chunk ends
    // after "abc", and "def" stands where its CRLF should be. Literals with a NUL need the s
    // suffix, since a plain char pointer would end at the NUL.
    const Case cases[] = {
        {"Content-Length beside Transfer-Encoding",
         post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 400},
        {"Transfer-Encoding before Content-Length",
         post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + smuggled, 400},
        {"two different Content-Lengths",
         post + "Content-Length: 0\r\nContent-Length: " + length + "\r\n\r\n" + smuggled, 400},
        {"a Content-Length list that disagrees",
         post + "Content-Length: 0, " + length + "\r\n\r\n" + smuggled, 400},
        {"a signed Content-Length", post + "Content-Length: +" + length + "\r\n\r\n" + smuggled,
         400},
        {"a blank before the colon", post + "Content-Length : " + length + "\r\n\r\n" + smuggled,
         400},
        {"Transfer-Encoding folded onto a second line",
         post + "Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n" + smuggled, 400},
        {"Content-Length folded onto a second line",
         post + "Content-Length: 0\r\n " + length + "\r\n\r\n" + smuggled, 400},
        {"any folded field",
         post + "X-Forwarded-For: 10.0.0.1,\r\n\t10.0.0.2\r\nContent-Length: " + length +
             "\r\n\r\n" + smuggled,
         400},
        {"bare LF line ends",
         "POST /framing HTTP/1.1\nHost: t\nContent-Length: " + length + "\n\n" + smuggled, 400},
        {"one bare LF inside the head",
         post + "X-A: 1\nTransfer-Encoding: chunked\r\nContent-Length: " + length + "\r\n\r\n" +
             smuggled,
         400},
        {"a bare CR inside a value",
         post + "X-A: 1\rTransfer-Encoding: chunked\r\nContent-Length: " + length + "\r\n\r\n" +
             smuggled,
         400},
        {"NUL in the target", "POST /fram\0ing HTTP/1.1\r\nHost: t\r\n\r\n"s + smuggled, 400},
        {"NUL in a field name", post + "X-A\0: 1\r\n\r\n"s + smuggled, 400},
        {"NUL in a field value", post + "Content-Length: " + length + "\0\r\n\r\n"s + smuggled,
         400},
        {"a chunk size that is not hexadecimal",
         post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + smuggled, 404},
        {"a chunk size that overflows",
         post + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\n" + smuggled, 404},
        {"a negative chunk size", post + "Transfer-Encoding: chunked\r\n\r\n-1\r\n" + smuggled,
         404},
        {"a chunk longer than its size",
         post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcdef\r\n0\r\n\r\n" + smuggled, 404},
        // Fields too long for the header set go beside it, and must frame nothing either.
        {"a Transfer-Encoding too long for the header set, ending in chunked",
         post + "Transfer-Encoding: " + longText + ", chunked\r\n\r\n0\r\n\r\n" + smuggled, 400},
        {"a Transfer-Encoding too long for the header set",
         post + "Transfer-Encoding: " + longText + "\r\n\r\n0\r\n\r\n" + smuggled, 400},
        {"a long Transfer-Encoding, then chunked",
         post + "Transfer-Encoding: " + longText + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
             smuggled,
         400},
        {"chunked behind a long run of blanks",
         post + "Transfer-Encoding: gzip," + std::string(65540, ' ') + "chunked\r\n\r\n0\r\n\r\n" +
             smuggled,
         400},
        {"a Content-Length too long for the header set",
         post + "Content-Length: " + std::string(65540, '0') + length + "\r\n\r\n" + smuggled, 400},
        // The host a request is for must be one: a proxy may read another.
        {"HTTP/1.1 without Host",
         "POST /framing HTTP/1.1\r\nContent-Length: " + length + "\r\n\r\n" + smuggled, 400},
        {"two Host fields", post + "Host: u\r\nContent-Length: " + length + "\r\n\r\n" + smuggled,
         400},
        {"a second Host too long for the header set",
         post + "Host: " + longText + "\r\nContent-Length: " + length + "\r\n\r\n" + smuggled, 400},
        {"two Host fields in HTTP/1.0",
         "POST /framing HTTP/1.0\r\nHost: t\r\nHost: u\r\nContent-Length: " + length +
             "\r\n\r\n" + smuggled,
         400},
        // HTTP/1.0 knows no Transfer-Encoding: answered, then the connection ends.
        {"HTTP/1.0 with a chunked body, kept alive",
         "POST /framing HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: "
         "chunked\r\n\r\n0\r\n\r\n" +
             smuggled,
         404},
        {"HTTP/1.0 without Host is served",
         "POST /framing HTTP/1.0\r\nContent-Length: " + length + "\r\n\r\n" + smuggled, 404},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.What);
        // A new connection for each case, because each one must end with the server closing it.
        Client client;
        ASSERT_TRUE(client.send(c.Bytes));
        if (c.Status == 400) {
            // Reading up to the close and comparing everything shows that no second answer
            // followed the refusal.
            EXPECT_EQ(client.readAll(), "HTTP/1.1 400 Bad Request\r\n\r\n");
            continue;
        }
        auto a = client.readAnswer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->Status, c.Status);
        // An HTTP/1.0 answer ends its connection by saying nothing of keeping it.
        bool http10 = c.Bytes.substr(0, c.Bytes.find("\r\n")).ends_with(" HTTP/1.0");
        EXPECT_EQ(a->header("Connection"),
                  http10 ? std::nullopt : std::optional<std::string>("close"));
        // Here the first answer has already been read, so the close with nothing after it shows
        // that the trailing bytes were not answered.
        EXPECT_TRUE(client.closedByPeer());
    }
    // Catches a second request that was handled although its answer never reached the client.
    EXPECT_EQ(server_->out().find("/smuggled"), std::string::npos) << server_->out();
    EXPECT_EQ(report().Status, 200) << "still serving";
}

TEST_F(Hostile, MalformedEscapesInTheTargetAreRefusedOrKeptRaw) {
    struct Case {
        std::string Target;
        int Status; // 400: the bare answer and the close
    };
    // "%65" is the letter e, so "/mypag%65" reaches the route and is redirected for want of a
    // session. "/%%34%31" would turn into "/%41" and then "/A" if decoded leniently and twice; it
    // is refused at its first percent sign. "/%2e%2e/report" stands for "/../report" and must not
    // be resolved to the report.
    const Case cases[] = {
        {"/%", 400},
        {"/%4", 400},
        {"/%zz", 400},
        {"/%%34%31", 400},
        {"/%u0041", 400},
        {"/report%", 400},
        {"/mypag%65", 302},     // well-formed: the route of /mypage
        {"/report?%zz&%", 200}, // the query is never decoded
        {"/?%", 200},
        {"/%2e%2e/report", 404},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Target);
        Client client;
        ASSERT_TRUE(client.send("GET " + c.Target + " HTTP/1.1\r\nHost: t\r\n\r\n"));
        if (c.Status == 400) {
            EXPECT_EQ(client.readAll(), "HTTP/1.1 400 Bad Request\r\n\r\n");
            continue;
        }
        auto a = client.readAnswer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->Status, c.Status);
    }
}

// Whatever the form and the forwarded address hold, the attempt is answered and leaves one
// row with exactly the bytes sent (none when the request itself is refused).
TEST_F(Hostile, EveryAttemptIsRecordedWithTheBytesSent) {
    const std::string big(65536, 'z');
    // Pasted into a statement instead of bound to it, this would close the quoted name and make
    // the condition true; the next one would end the statement and drop the table.
    const std::string sql = "alice' OR '1'='1' -- ";
    const std::string drop = "x'); DROP TABLE users; --";
    struct Case {
        const char *What;
        std::string Request;
        std::string Location; // empty: the bare 400 and no row
        // Empty when the row must name no account.
        std::optional<std::int64_t> UserId;
        std::string Login, Ip;
    };
    // Doubles as a marker: a case whose Ip equals this text is checked by prefix only.
    const std::string peer = "127.0.0.1:"; // the peer's address; its port varies
    // Some rows show how the form is read. An undecodable login leaves an empty name but still
    // counts as an attempt, and so does a body over the limit. In
    // "login=alice&password=%&login=bob" the bad pair does not spoil the rest, and the first login
    // is the one recorded. "BOB " finds account 2 yet is stored as typed. The chunk sizes are
    // hexadecimal: 6 covers "login=", and 1d, or 29, covers "alice&password=alice-password".
    const Case cases[] = {
        {"SQL in the login name", loginForm(sql, "x"), "/", {}, sql, peer},
        {"a statement in the login name", loginForm(drop, "x"), "/", {}, drop, peer},
        {"SQL in the password", loginForm("alice", sql), "/", 1, "alice", peer},
        {"SQL in the address", loginForm("alice", "alice-password", drop), "/mypage", 1, "alice",
         drop},
        {"4-byte characters",
         loginForm("alice\xF0\x9F\x98\x80", "x", "10.0.0.\xF0\x9F\x98\x80"),
         "/",
         {},
         "alice\xF0\x9F\x98\x80",
         "10.0.0.\xF0\x9F\x98\x80"},
        {"invalid UTF-8",
         loginForm("alice\xFF\xFE\xC3", "\xED\xA0\x80", "10.0.0.1\xFF\xC0\xAF"),
         "/",
         {},
         "alice\xFF\xFE\xC3",
         "10.0.0.1\xFF\xC0\xAF"},
        {"NUL in the login name and the password",
         loginForm("al\0ice"s, "alice-password\0"s),
         "/",
         {},
         "al\0ice"s,
         peer},
        {"64 KiB values", loginForm(big, big, big), "/", {}, big, big},
        {"a 64 KiB password on an account", loginForm("bob", big), "/", 2, "bob", peer},
        {"a name the collation matches", loginForm("BOB ", "bob-password"), "/mypage", 2, "BOB ",
         peer},
        {"NUL in the address", loginForm("alice", "x", "10.0.0.1\0"s), "", {}, "", ""},
        {"a malformed escape in the login name",
         form("login=ali%zce&password=alice-password"),
         "/",
         {},
         "",
         peer},
        {"a truncated escape in the login name",
         form("login=alice%6&password=x"),
         "/",
         {},
         "",
         peer},
        {"a malformed escape beside a good login name", form("login=alice&password=%&login=bob"),
         "/", 1, "alice", peer},
        {"well-formed escapes", form("login=%61li%63e&password=alice%2Dpassword"), "/mypage", 1,
         "alice", peer},
        {"plus and an escaped plus", form("login=a+b%2B&password=x"), "/", {}, "a b+", peer},
        {"a body over 10 MiB",
         form("login=alice&password=alice-password&pad=" + std::string(10485760, 'p')),
         "/",
         {},
         "",
         peer},
        {"a chunked body",
         "POST /login HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Transfer-Encoding: chunked\r\n\r\n6\r\nlogin=\r\n1d\r\nalice&password=alice-password"
         "\r\n0\r\n\r\n",
         "/mypage", 1, "alice", peer},
        {"a multipart body",
         form("--b\r\nContent-Disposition: form-data; name=\"login\"\r\n\r\nalice\r\n--b--\r\n", "",
              "multipart/form-data; boundary=b"),
         "/",
         {},
         "",
         peer},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.What);
        // Emptied for each case, so the row count below belongs to this attempt alone.
        clearLog();
        auto a = fetch(c.Request);
        ASSERT_TRUE(a);
        auto rows = logRows();
        if (c.Location.empty()) {
            EXPECT_EQ(a->StatusLine, "HTTP/1.1 400 Bad Request");
            EXPECT_TRUE(rows.empty());
            continue;
        }
        EXPECT_EQ(a->Status, 302);
        EXPECT_EQ(a->header("Location"), c.Location);
        // Has to be an ASSERT, since the next line takes the first row.
        ASSERT_EQ(rows.size(), 1u) << "one row per attempt";
        const Row &r = rows[0];
        EXPECT_EQ(r.UserId.Valid, c.UserId.has_value());
        EXPECT_EQ(r.UserId.Value, c.UserId.value_or(0));
        // Compared inside EXPECT_TRUE so that a mismatch prints the length, not up to 64 KiB of
        // raw bytes.
        EXPECT_TRUE(r.Login == c.Login) << "login of " << r.Login.size() << " bytes";
        if (c.Ip == peer) {
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test.
            EXPECT_EQ(r.Ip.rfind(peer, 0), 0u) << r.Ip;
        } else {
            EXPECT_TRUE(r.Ip == c.Ip) << "ip of " << r.Ip.size() << " bytes";
        }
        // The redirect and the stored flag must agree: only a login sent to /mypage is logged as a
        // success.
        EXPECT_EQ(r.Succeeded, c.Location == "/mypage" ? 1 : 0);
    }
    // Shows that the users table and alice's password outlived the SQL texts sent above.
    ASSERT_EQ(fetch(loginForm("alice", "alice-password"))->header("Location"), "/mypage")
        << "the accounts are intact";
}

TEST_F(Hostile, NoContentSwitchesTheLockOrTheBanOff) {
    // Three failures on alice's account, under names the collation gives to it and with
    // hostile passwords: the fourth attempt is refused even with the right password.
    const std::string big(70000, 'x'); // beyond what one header field of the parser holds
    const std::pair<std::string, std::string> failures[] = {
        {"alice", "' OR '1'='1"}, {"ALICE", "\xFF\0\xF0\x9F\x98\x80"s}, {"alice ", big}};
    int n = 0;
    for (const auto &[login, password] : failures) {
        auto a = fetch(loginForm(login, password, "10.3.0." + std::to_string(++n)));
        ASSERT_TRUE(a);
        // The third failure still reads as a wrong password; the lock shows from the next attempt
        // on.
        EXPECT_EQ(noticeAfter(*a), Wrong);
    }
    // The password is right and the address new, so only the account's lock can refuse this.
    auto locked = fetch(loginForm("alice", "alice-password", "10.3.0.9"));
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->header("Location"), "/");
    EXPECT_EQ(noticeAfter(*locked), Locked);

    // Ten failures from an address made of hostile bytes ban it; an address that differs
    // only in its last byte, far beyond any index prefix, stays open.
    const std::string address = "' OR 1=1 -- \xFF\xF0\x9F\x98\x80" + big;
    for (int i = 0; i < 10; ++i) {
        // The two names alternate and neither is an account, so the ten failures have only the
        // address in common.
        auto a = fetch(loginForm(i % 2 ? "nobody\0"s : "<b>x</b>", "x", address + "1"));
        ASSERT_TRUE(a);
        EXPECT_EQ(noticeAfter(*a), Wrong);
    }
    // Bob has no failures in this test, so the refusal can come only from the address.
    auto banned = fetch(loginForm("bob", "bob-password", address + "1"));
    ASSERT_TRUE(banned);
    EXPECT_EQ(noticeAfter(*banned), Banned);
    // The two addresses share their first 70,017 bytes: 12 of text, 1 for the invalid byte, 4 for
    // the character and 70,000 of filler. A comparison that stopped earlier would ban this one
    // too.
    EXPECT_EQ(fetch(loginForm("bob", "bob-password", address + "2"))->header("Location"),
              "/mypage");

    std::vector<Row> rows = logRows();
    // In order: the failures on alice, her locked attempt, the failures from the address, its
    // banned attempt and bob's success. Refused attempts are logged too, which makes 16.
    EXPECT_EQ(rows.size(), 3u + 1u + 10u + 1u + 1u) << "one row per attempt";
    const std::string jsonAddress = "' OR 1=1 -- \\ufffd\xF0\x9F\x98\x80" + big;
    // Comparing the whole body also proves that nothing else is listed, and that the lock is
    // reported under the account's stored name, not under "ALICE" or "alice ".
    EXPECT_EQ(report().Body,
              "{\"banned_ips\":[\"" + jsonAddress + "1\"],\"locked_users\":[\"alice\"]}");
}

// Each account logs in twice and then fails three times. The second session's page shows the name
// and the address of the login before it; the failures lock the account, which brings its name
// into the report.
TEST_F(Hostile, StoredMarkupIsEscapedOnThePagesAndInTheReport) {
    struct Case {
        std::int64_t Id;
        std::string Html, Json; // the login name as each page must show it
    };
    const Case cases[] = {
        {10, "&lt;script&gt;alert(1)&lt;/script&gt;",
         "\\u003cscript\\u003ealert(1)\\u003c/script\\u003e"},
        {11, "&#34;&#39;&gt;&lt;img src=x onerror=alert(1)&gt;",
         "\\\"'\\u003e\\u003cimg src=x onerror=alert(1)\\u003e"},
        {12, "javascript:alert(1)", "javascript:alert(1)"},
        {13, "a&amp;b&#43;c", "a\\u0026b+c"},
    };
    // Used for successful logins only, so all the accounts can share it without bringing a ban
    // nearer.
    const std::string markupAddress = "<b onmouseover=alert(1)>10.4.0.1";
    // Grows in the order of the cases, which is also the order the report must list the accounts
    // in.
    std::string lockedJson;
    for (const Case &c : cases) {
        const Account &account = *std::find_if(accounts().begin(), accounts().end(),
                                               [&](const Account &a) { return a.Id == c.Id; });
        SCOPED_TRACE(account.Login);
        ASSERT_EQ(
            fetch(loginForm(account.Login, account.Password, markupAddress))->header("Location"),
            "/mypage");
        // Comes from another address, so that the markup address found on the page can only be
        // that of the first login.
        auto second = fetch(loginForm(account.Login, account.Password, "10.4.0.2"));
        ASSERT_TRUE(second);
        ASSERT_EQ(second->header("Location"), "/mypage");
        Answer page = getWithCookieOf(*second, "/mypage");
        EXPECT_EQ(page.Status, 200);
        EXPECT_NE(page.Body.find("<h1 id=\"title\">Hello, " + c.Html + "</h1>"), std::string::npos)
            << page.Body;
        EXPECT_NE(page.Body.find("<dd>&lt;b onmouseover=alert(1)&gt;10.4.0.1</dd>"),
                  std::string::npos)
            << "the previous login's address";
        // Skipped for account 12, whose name needs no escaping: the heading check above requires
        // that very text on the page.
        if (c.Html != account.Login) {
            EXPECT_EQ(page.Body.find(account.Login), std::string::npos) << "written raw";
        }
        // A name starting with "javascript:" may be shown as text but must not become the target
        // of a link.
        EXPECT_EQ(page.Body.find("href=\"javascript:"), std::string::npos);
        EXPECT_EQ(page.Body.find("<b onmouseover"), std::string::npos);

        // Three failures reach the lock. The same three addresses serve all four accounts, so each
        // collects four failures, below the ten of a ban, and the list of banned addresses stays
        // empty.
        for (int i = 0; i < 3; ++i)
            fetch(loginForm(account.Login, "wrong", "10.4.1." + std::to_string(i)));
        // Joins the quoted names with commas, without one before the first, to match the report's
        // array exactly.
        lockedJson += (lockedJson.empty() ? "\"" : ",\"") + c.Json + "\"";
    }
    EXPECT_EQ(report().Body, "{\"banned_ips\":[],\"locked_users\":[" + lockedJson + "]}");
    // Covers the failed attempts as well: a name full of markup must still be matched to its
    // account, or its failures would not count towards the lock.
    for (const Row &r : logRows())
        EXPECT_TRUE(r.UserId.Valid) << "every attempt found its account: " << r.Login;
}

} // namespace
} // namespace qiro::testing
