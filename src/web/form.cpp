/*
 * Parses posted urlencoded forms. readForm hands the request to parseForm, which checks method and
 * media type, reads the whole body through request.Body and splits it into decoded pairs for a
 * Form. FormLimit works on the same path from outside: it swaps request.Body for a counting
 * source, so it has to be alive while readForm runs. Refusals and read errors all come out as a
 * form without fields.
 */
#include "web/form.hpp"

#include "text/ascii.hpp"
#include "text/percent.hpp"

#include <optional>

namespace qiro::web {

namespace {

bool isTokenChar(char c) {
    // Compared as unsigned, since a plain char may be negative for bytes from 0x80 up. What passes
    // is 0x21 to 0x7e without the separators listed below.
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f)
        return false;
    return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

using text::trimBlanks;

bool isToken(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (!isTokenChar(c))
            return false;
    return true;
}

// The lower-cased "type/subtype" of a Content-Type value; none when it does not parse
// (a malformed type or parameter).
std::optional<std::string> mediaType(std::string_view value) {
    auto semi = value.find(';');
    std::string_view type = trimBlanks(value.substr(0, semi));
    auto slash = type.find('/');
    // Both halves must be non-empty tokens. "text/" fails on the empty half and "a/b/c" on the
    // second slash, which is no token character.
    if (slash == std::string_view::npos || !isToken(type.substr(0, slash)) ||
        !isToken(type.substr(slash + 1)))
        return std::nullopt;
    std::string_view rest = semi == std::string_view::npos ? "" : value.substr(semi + 1);
    // Each round takes one name=value and the ";" after it. With charset="x;y"; q=1 the first
    // round removes the five characters of the quoted value, so the ";" inside the quotes does not
    // split it. A trailing ";" is accepted, because the trimmed rest is then empty.
    while (!(rest = trimBlanks(rest)).empty()) {
        auto eq = rest.find('=');
        if (eq == std::string_view::npos || !isToken(trimBlanks(rest.substr(0, eq))))
            return std::nullopt;
        rest = trimBlanks(rest.substr(eq + 1));
        if (!rest.empty() && rest.front() == '"') {
            std::size_t i = 1;
            for (; i < rest.size() && rest[i] != '"'; ++i)
                if (rest[i] == '\\')
                    ++i;
            // A backslash skips the character after it, so an unfinished escape at the end can
            // carry i past the size; hence >= and not ==.
            if (i >= rest.size())
                return std::nullopt;
            rest.remove_prefix(i + 1);
        } else {
            std::size_t i = 0;
            while (i < rest.size() && isTokenChar(rest[i]))
                ++i;
            if (i == 0)
                return std::nullopt;
            rest.remove_prefix(i);
        }
        rest = trimBlanks(rest);
        if (rest.empty())
            break;
        if (rest.front() != ';')
            return std::nullopt;
        rest.remove_prefix(1);
    }
    return text::toLower(type);
}

// Decodes "+" and "%XX" of one name or value; false on a malformed escape.
bool unescape(std::string_view in, std::string &out) {
    out.clear();
    return text::percentDecode(in, out, text::Plus::Space);
}

// The whole body, or none when it is longer than the cap or cannot be read to its end.
std::optional<std::string> readBody(http::BodySource *source) {
    std::string body;
    // No source counts as an empty body, not as a failed read.
    if (source == nullptr)
        return body;
    char buf[16 * 1024];
    for (;;) {
        std::error_code ec;
        std::size_t n = source->read(buf, sizeof buf, ec);
        body.append(buf, n);
        // Checked after each append, so the text outgrows the cap by one buffer at most before it
        // is given up. A body of exactly MaxFormBytes passes.
        if (body.size() > MaxFormBytes || ec)
            return std::nullopt;
        if (n == 0)
            return body;
    }
}

std::vector<std::pair<std::string, std::string>> parseForm(http::Request &request) {
    std::vector<std::pair<std::string, std::string>> fields;
    const std::string &m = request.Method;
    if (m != "POST" && m != "PUT" && m != "PATCH")
        return fields;
    // Method and type are checked before the body is touched, so a request refused here keeps its
    // body unread.
    std::string_view contentType = request.header("Content-Type");
    if (contentType.empty())
        contentType = "application/octet-stream";
    auto type = mediaType(contentType);
    if (!type || *type != "application/x-www-form-urlencoded")
        return fields;
    auto body = readBody(request.Body);
    if (!body)
        return fields;
    std::string_view rest = *body;
    std::string name, value;
    while (!rest.empty()) {
        // Both "&" and ";" separate pieces: "a=1;b=2&&c" gives a=1, b=2, an empty piece that is
        // skipped, and c with an empty value.
        auto end = rest.find_first_of("&;");
        std::string_view piece = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (piece.empty())
            continue;
        // Only the first "=" splits, so "a=b=c" is the name a with the value "b=c".
        auto eq = piece.find('=');
        std::string_view rawValue = eq == std::string_view::npos ? "" : piece.substr(eq + 1);
        if (!unescape(piece.substr(0, eq), name) || !unescape(rawValue, value))
            continue; // a malformed escape spoils this piece alone
        fields.emplace_back(name, value);
    }
    return fields;
}

} // namespace

std::string Form::field(std::string_view name) const {
    for (const auto &[key, value] : fields_)
        if (key == name)
            return value;
    return {};
}

Form readForm(http::Request &request) { return Form(parseForm(request)); }

// Request.Body points into this object until the destructor puts inner_ back, which is why copying
// is deleted. Nested limits must end in reverse order, since each restores the source it found.
FormLimit::FormLimit(http::Request &request, std::size_t maxBytes)
    : request_(request), inner_(request.Body) {
    if (inner_ == nullptr)
        return;
    capped_.emplace(*inner_, maxBytes);
    request_.Body = &*capped_;
}

std::size_t FormLimit::CappedBody::read(char *buf, std::size_t n, std::error_code &ec) {
    // The reader's own buffer size is kept, so that a body over the limit leaves the
    // connection exactly the bytes that one over MaxFormBytes leaves it.
    std::size_t got = inner_.read(buf, n, ec);
    // With a limit of 10, reads of 6 and 4 bytes pass and leave 0, and the final empty read still
    // succeeds. Reads of 6 and 5 fail on the second.
    if (got <= left_) {
        left_ -= got;
        return got;
    }
    left_ = 0;
    // An error of the inner source is kept; only a read that succeeded there gets message_size.
    // Either one makes readBody return none.
    if (!ec)
        ec = std::make_error_code(std::errc::message_size);
    return got;
}

} // namespace qiro::web
