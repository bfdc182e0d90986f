// readForm's reading of a posted form. Input: the Content-Type value up to the first
// line feed, then the body. Besides never failing, the reading must agree with itself:
// a value written with percent escapes into a form of its own comes back byte for byte.

#include "web/form.hpp"

#include "http/fields.hpp"
#include "text/percent.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

qiro::http::Request formRequest(std::string contentType, std::string body,
                                qiro::http::StringBodySource &source) {
    qiro::http::Request request;
    request.Method = "POST";
    if (!contentType.empty())
        request.headers().set("Content-Type", contentType);
    source = qiro::http::StringBodySource(std::move(body));
    request.Body = &source;
    return request;
}

std::string percentEncoded(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes)
        qiro::text::appendPercentEscape(out, c);
    return out;
}

void check(bool ok, const char *what) {
    if (ok)
        return;
    std::fprintf(stderr, "form fuzz: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char *>(data), size);
    auto newline = in.find('\n');
    std::string_view type = in.substr(0, newline);
    std::string_view body = newline == std::string_view::npos ? "" : in.substr(newline + 1);

    qiro::http::StringBodySource source("");
    qiro::http::Request request = formRequest(std::string(type), std::string(body), source);
    qiro::web::Form form = qiro::web::readForm(request);
    (void)form.field("login");

    // Any bytes survive the trip through an escaped form; the first of two values counts.
    qiro::http::StringBodySource again("");
    qiro::http::Request echo =
        formRequest("application/x-www-form-urlencoded",
                    "x=1;login=" + percentEncoded(in) + "&login=second", again);
    check(qiro::web::readForm(echo).field("login") == in, "an escaped value did not come back");
    return 0;
}
