/*
 * Converts between nibbles and hexadecimal digits, for single digits, byte runs and whole numbers.
 */
#include "text/hex.hpp"

namespace qiro::text {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void appendHex(std::string &out, const unsigned char *bytes, std::size_t n) {
    out.reserve(out.size() + 2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += LowerHexDigits[bytes[i] >> 4];
        out += LowerHexDigits[bytes[i] & 0xf];
    }
}

std::string toHex(const unsigned char *bytes, std::size_t n) {
    std::string out;
    appendHex(out, bytes, n);
    return out;
}

void appendHexNumber(std::string &out, std::uint64_t v) {
    char buf[2 * sizeof v];
    std::size_t n = 0;
    // Digits come out lowest first, so they are buffered and appended backwards: 0x1a stores 'a',
    // then '1', and appends "1a". Testing after the first round gives zero its one digit.
    do {
        buf[n++] = LowerHexDigits[v & 0xf];
        v >>= 4;
    } while (v != 0);
    while (n > 0)
        out += buf[--n];
}

} // namespace qiro::text
