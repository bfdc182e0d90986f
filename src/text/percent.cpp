/*
 * Decodes and writes percent escapes byte by byte, appending to the caller's string.
 */
#include "text/percent.hpp"

#include "text/hex.hpp"

namespace qiro::text {

bool percentDecode(std::string_view in, std::string &out, Plus plus) {
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '+' && plus == Plus::Space) {
            out += ' ';
            continue;
        }
        if (c != '%') {
            out += c;
            continue;
        }
        // Both digits must be there: in "a%4" i is 1 and i + 2 equals the size, 3, so decoding
        // fails with "a" already appended.
        if (i + 2 >= in.size())
            return false;
        int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

void appendPercentEscape(std::string &out, unsigned char c) {
    out += '%';
    out += UpperHexDigits[c >> 4];
    out += UpperHexDigits[c & 0xf];
}

} // namespace qiro::text
