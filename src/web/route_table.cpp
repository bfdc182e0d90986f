/*
 * Finds the handler by a linear scan in order of registration, so of two entries that match the
 * same request the earlier one wins.
 */
#include "web/route_table.hpp"

#include "web/error_answer.hpp"

namespace qiro::web {

void RouteTable::registerRoute(std::string method, std::string pattern, Stage handler) {
    entries_.push_back({std::move(method), std::move(pattern), std::move(handler)});
}

bool RouteTable::matches(const RouteEntry &entry, std::string_view method, std::string_view path) {
    bool methodOk = entry.Method == method || (entry.Method == "GET" && method == "HEAD");
    if (!methodOk)
        return false;
    if (path == entry.Pattern)
        return true;
    // Pattern "/login" takes "/login/" but not "/login//". The size test comes first, so back() is
    // not called on an empty path.
    return path.size() == entry.Pattern.size() + 1 && path.back() == '/' &&
           path.substr(0, entry.Pattern.size()) == entry.Pattern;
}

void RouteTable::operator()(RequestContext &ctx) const {
    for (const auto &entry : entries_) {
        if (matches(entry, ctx.request().Method, ctx.request().Path)) {
            entry.Handler(ctx);
            // The search ends here even if the handler wrote nothing.
            return;
        }
    }
    errorAnswer(ctx.response(), 404, "404 page not found");
}

} // namespace qiro::web
