/*
 * Picks the address to show for a request and returns it as an owned string.
 */
#include "web/log_text.hpp"

namespace qiro::web {

std::string clientAddress(const http::Request &request) {
    if (auto v = request.header("X-Real-IP"); !v.empty())
        return std::string(v);
    if (auto v = request.header("X-Forwarded-For"); !v.empty())
        return std::string(v);
    return request.peerAddress();
}

} // namespace qiro::web
