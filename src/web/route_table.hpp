#pragma once

#include "web/request_context.hpp"

#include <string>
#include <vector>

namespace qiro::web {

/// One route: a method ("GET" or "POST"), a literal path and its handler.
struct RouteEntry {
    std::string Method;
    std::string Pattern;
    Stage Handler;
};

/// The last stage: runs the first entry matching the request, else answers 404.
class RouteTable {
  public:
    /// Appends an entry. ("register" itself is a reserved word in C++.)
    void registerRoute(std::string method, std::string pattern, Stage handler);
    /// True when \p entry answers \p method and \p path: same method (a GET entry also
    /// answers HEAD) and the path equal to the pattern or to the pattern plus one "/".
    static bool matches(const RouteEntry &entry, std::string_view method, std::string_view path);
    /// Runs the first matching handler, or gives the error answer 404 "404 page not found".
    void operator()(RequestContext &ctx) const;

    const std::vector<RouteEntry> &entries() const { return entries_; }

  private:
    std::vector<RouteEntry> entries_;
};

} // namespace qiro::web
