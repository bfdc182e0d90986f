#pragma once

#include "http/request.hpp"
#include "web/tracked_response.hpp"

#include <string>
#include <string_view>

namespace qiro::web {

/// The redirect answer to \p target. A target with a scheme is used unchanged. Otherwise a
/// target not starting with "/" is first taken relative to the directory of the request
/// path, then its path is cleaned (a trailing "/" kept) and its query put back unchanged.
/// Sets "Location", writes the head with \p status and, for a GET request only, an HTML
/// anchor note as the body. Sets no "Content-Type".
void redirectAnswer(TrackedResponse &response, const http::Request &request,
                    std::string_view target, int status);

/// Resolves "." and ".." segments and repeated "/" of \p path, never rising above
/// the root; the result is rooted when \p path is. An empty path gives ".".
std::string cleanPath(std::string_view path);

} // namespace qiro::web
