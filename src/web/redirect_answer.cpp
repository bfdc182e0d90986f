/*
 * Builds the Location value of a redirect and sends it with the status. A target without a scheme
 * is split at the first "?", made absolute from the request path, cleaned and joined again, so
 * dots in the query are left alone.
 */
#include "web/redirect_answer.hpp"

#include "http/fields.hpp"
#include "http/status.hpp"
#include "text/html.hpp"

#include <vector>

namespace qiro::web {

namespace {
bool hasScheme(std::string_view target) {
    // RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
    for (std::size_t i = 0; i < target.size(); ++i) {
        char c = target[i];
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (alpha)
            continue;
        if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
            continue;
        return c == ':' && i > 0;
    }
    return false;
}
} // namespace

std::string cleanPath(std::string_view path) {
    if (path.empty())
        return ".";
    bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    // The bound is <= so that a trailing "/" gives one last empty segment, which is skipped, and i
    // then passes the end.
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos)
            j = path.size();
        std::string_view seg = path.substr(i, j - i);
        i = j + 1;
        if (seg.empty() || seg == ".")
            continue;
        if (seg == "..") {
            // A ".." that nothing can cancel is dropped under a root but kept in a relative path:
            // "/../a" gives "/a", "a/../../b" gives "../b".
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(seg);
            continue;
        }
        parts.push_back(seg);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k)
            out += '/';
        out += parts[k];
    }
    if (out.empty())
        return ".";
    return out;
}

void redirectAnswer(TrackedResponse &response, const http::Request &request,
                    std::string_view target, int status) {
    std::string location(target);
    if (!hasScheme(target)) {
        std::string query;
        std::string path(target);
        if (auto q = path.find('?'); q != std::string::npos) {
            query = path.substr(q);
            path.resize(q);
        }
        if (path.empty() || path.front() != '/') {
            std::string dir = request.Path.empty() ? "/" : request.Path;
            // Cuts after the last "/": "/a/b" gives "/a/", so target "c" becomes "/a/c".
            dir.resize(dir.rfind('/') + 1);
            path = dir + path;
        }
        bool trailing = !path.empty() && path.back() == '/';
        path = cleanPath(path);
        // cleanPath drops a trailing "/" except for the root itself, which must not become "//".
        if (trailing && path.back() != '/')
            path += '/';
        location = path + query;
    }
    // Must precede sendHead, since the head carries the headers set so far.
    response.headers().set(boost::beast::http::field::location, location);
    response.sendHead(status);
    if (request.Method == "GET") {
        std::string note = "<a href=\"" + text::escapeHtml(location) + "\">";
        note += http::statusText(status);
        note += "</a>.\n\n";
        response.sendBody(note);
    }
}

} // namespace qiro::web
