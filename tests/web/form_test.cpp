/*
 * Checks how URL-encoded fields are read from request bodies: the decoding, the methods and
 * content types that count, the size limits, and that reading uses the body up. Most tests build a
 * request over an in-memory source, call readForm and ask the form for a field. A refused or
 * unreadable body shows as an empty field rather than an error, so a caller cannot tell it from a
 * missing one. Two special sources replace the plain one where a test needs a read to fail or the
 * reads to be counted.
 */
#include "web/form.hpp"

#include "http/fields.hpp"

#include <gtest/gtest.h>

namespace qiro::web {
namespace {

// A body source that fails after handing out some bytes.
class FailingBody : public http::BodySource {
  public:
    // The first call hands out a complete pair, login=a, and the second fails. A reader that kept
    // what it had before the error would therefore show the value a.
    std::size_t read(char *buf, std::size_t n, std::error_code &ec) override {
        if (done_) {
            ec = std::make_error_code(std::errc::connection_reset);
            return 0;
        }
        done_ = true;
        std::string_view part = "login=a";
        std::size_t take = std::min(n, part.size());
        part.copy(buf, take);
        return take;
    }

  private:
    bool done_ = false;
};

// Counts the reads, to show the body is parsed once.
class CountingBody : public http::StringBodySource {
  public:
    using StringBodySource::StringBodySource;
    std::size_t read(char *buf, std::size_t n, std::error_code &ec) override {
        ++Reads;
        return StringBodySource::read(buf, n, ec);
    }
    int Reads = 0;
};

// Request.Body points at the Source member, so a Posted must stay where it was built: a copy would
// still point into the original.
struct Posted {
    Posted(std::string method, std::optional<std::string> type, std::string body)
        : Source(std::move(body)) {
        Request.Method = std::move(method);
        if (type)
            Request.headers().set("Content-Type", *type);
        Request.Body = &Source;
    }
    http::Request Request;
    http::StringBodySource Source;
};

const char *Urlencoded = "application/x-www-form-urlencoded";

TEST(FormTest, ReadsTheFirstValueOfAField) {
    struct Case {
        std::string Body, Field, Value;
    };
    // A semicolon separates pairs as & does, and only the first = splits a pair. A plus sign
    // decodes to a blank and %2B to a plus. A broken escape drops its own pair alone: lo%gin=x is
    // skipped and login=y is still found.
    const Case cases[] = {
        {"login=alice&password=s3cret", "login", "alice"},
        {"login=alice&password=s3cret", "password", "s3cret"},
        {"login=alice;password=s3cret", "password", "s3cret"},
        {"login=first&login=second", "login", "first"},
        {"login=a+b%20c%2B", "login", "a b c+"},
        {"na%6De=v", "name", "v"},
        {"flag&other=1", "flag", ""},
        {"&&login=x&&", "login", "x"},
        {"login=%zz&password=kept", "password", "kept"},
        {"login=%zz&password=kept", "login", ""},
        {"login=%4&password=kept", "login", ""},
        {"lo%gin=x&login=y", "login", "y"},
        {"login=a=b", "login", "a=b"},
        {"login=x", "Login", ""},
        {"", "login", ""},
    };
    for (const auto &c : cases) {
        Posted p("POST", Urlencoded, c.Body);
        EXPECT_EQ(readForm(p.Request).field(c.Field), c.Value) << c.Body << " / " << c.Field;
    }
}

TEST(FormTest, OnlyUrlencodedBodiesOfPostPutAndPatchHaveFields) {
    struct Case {
        std::string Method;
        std::optional<std::string> Type;
        bool HasFields;
    };
    // The method has to match in case, the media type does not. Parameters are ignored, but they
    // have to parse.
    const Case cases[] = {
        {"POST", Urlencoded, true},
        {"PUT", Urlencoded, true},
        {"PATCH", Urlencoded, true},
        {"GET", Urlencoded, false},
        {"post", Urlencoded, false},
        {"POST", "Application/X-WWW-Form-URLEncoded; charset=UTF-8", true},
        {"POST", "application/x-www-form-urlencoded ; charset=\"utf-8\"", true},
        {"POST", "multipart/form-data; boundary=x", false},
        {"POST", "text/plain", false},
        {"POST", std::nullopt, false},
        {"POST", "application/x-www-form-urlencoded; charset", false}, // does not parse
        {"POST", "application/x-www-form-urlencoded/x", false},
    };
    for (const auto &c : cases) {
        Posted p(c.Method, c.Type, "login=alice");
        EXPECT_EQ(readForm(p.Request).field("login"), c.HasFields ? "alice" : "")
            << c.Method << " " << c.Type.value_or("(none)");
    }
}

TEST(FormTest, TheUrlQueryIsNeverRead) {
    Posted p("POST", Urlencoded, "");
    p.Request.Target = "/login?login=alice";
    p.Request.RawQuery = "login=alice";
    p.Request.HasQuery = true;
    EXPECT_EQ(readForm(p.Request).field("login"), "");
}

TEST(FormTest, BodiesOverTenMiBOrUnreadableGiveNoFields) {
    const std::size_t cap = 10 * 1024 * 1024;
    // The text before the padding is 16 bytes long, so the body comes to exactly the cap.
    std::string atCap = "login=alice&pad=" + std::string(cap - 16, 'x');
    ASSERT_EQ(atCap.size(), cap);
    Posted fits("POST", Urlencoded, atCap);
    EXPECT_EQ(readForm(fits.Request).field("login"), "alice");

    // One byte more and the whole form is refused, although login stands at its very front.
    Posted over("POST", Urlencoded, atCap + "x");
    EXPECT_EQ(readForm(over.Request).field("login"), "");

    http::Request broken;
    broken.Method = "POST";
    broken.headers().set("Content-Type", Urlencoded);
    FailingBody failing;
    broken.Body = &failing;
    EXPECT_EQ(readForm(broken).field("login"), "");
}

TEST(FormTest, AFormLimitGivesNoFieldsPastItAndStopsReadingThere) {
    const std::string login = "login=alice&password=pw";
    const std::string mib = login + "&pad=" + std::string(1024 * 1024, 'x');
    struct Case {
        std::size_t Limit;
        const std::string &Body;
        std::string Login;
    };
    // The short body has 23 bytes: a limit of 23 lets it through, 22 gives no fields. The long one
    // is tried at its exact size and one below in the same way.
    const Case cases[] = {
        {login.size(), login, "alice"},
        {login.size() - 1, login, ""},
        {1, login, ""},
        {MaxFormBytes, mib, "alice"},
        {mib.size(), mib, "alice"},
        {mib.size() - 1, mib, ""},
        {100, mib, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.Limit) + " bytes of " + std::to_string(c.Body.size()));
        http::Request r;
        r.Method = "POST";
        r.headers().set("Content-Type", Urlencoded);
        CountingBody body(c.Body);
        r.Body = &body;
        {
            // While it lives, the limit puts its own source in place of the request's body; its
            // destructor puts the original back, hence the inner block.
            FormLimit limit(r, c.Limit);
            EXPECT_NE(r.Body, &body);
            EXPECT_EQ(readForm(r).field("login"), c.Login);
        }
        EXPECT_EQ(r.Body, &body) << "the request's own source is back";
        // Only the limit of 100 on the long body gets here. In the other refused cases the excess
        // is so small that one buffered read may already have taken it.
        if (c.Body.size() > c.Limit + 64 * 1024) {
            // What is left is the connection's to drop or to close on.
            char rest[1];
            std::error_code ec;
            // A byte still comes, so the source was not drained. This read is counted too, which
            // leaves at most one for readForm.
            EXPECT_EQ(body.read(rest, 1, ec), 1u);
            EXPECT_LE(body.Reads, 2);
        }
    }

    // A request without a body has nothing to wrap, and its pointer stays null.
    http::Request none;
    FormLimit limit(none, 10);
    EXPECT_EQ(none.Body, nullptr);
}

TEST(FormTest, ReadingTheFormConsumesTheBody) {
    http::Request r;
    r.Method = "POST";
    r.headers().set("Content-Type", Urlencoded);
    CountingBody body("login=alice&password=pw");
    r.Body = &body;
    // The form keeps its fields and can be asked repeatedly, so a handler that needs several has
    // to hold on to it.
    Form form = readForm(r);
    EXPECT_EQ(form.field("login"), "alice");
    EXPECT_EQ(form.field("password"), "pw");
    EXPECT_EQ(readForm(r).field("login"), "") << "a second read finds the body at its end";
}

} // namespace
} // namespace qiro::web
