/*
 * Replaces the five HTML special characters in one pass over the input, so the "&" of an entity
 * just written is not escaped again.
 */
#include "web/html_escape.hpp"

namespace qiro::web {

std::string escapeHtml(std::string_view text) {
    std::string out;
    // Enough when nothing needs escaping; each replacement adds three or four bytes.
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&#34;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace qiro::web
