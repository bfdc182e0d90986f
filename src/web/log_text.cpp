#include "web/log_text.hpp"

namespace qiro::web {

void appendLogSafe(std::string &out, std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b != 0x7f) {
            out += c;
            continue;
        }
        out += "\\x";
        out += digits[b >> 4];
        out += digits[b & 0xf];
    }
}

std::string clientAddress(const http::Request &request) {
    if (auto v = request.header("X-Real-IP"); !v.empty())
        return std::string(v);
    if (auto v = request.header("X-Forwarded-For"); !v.empty())
        return std::string(v);
    return request.peerAddress();
}

} // namespace qiro::web
