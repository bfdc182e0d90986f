/*
 * Validates UTF-8 and writes the escapes from which JSON and JavaScript string literals are built.
 * appendJsonString drives walkJs, which hands ASCII bytes to a callback and asks
 * utf8SequenceLength where a longer sequence ends. The writers append to the caller's string, and
 * nothing is kept between calls.
 */
#include "text/js_text.hpp"

#include "text/hex.hpp"

#include <cstdint>

namespace qiro::text {

std::size_t utf8SequenceLength(std::string_view s) {
    if (s.empty())
        return 0;
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(0);
    if (c < 0x80)
        return 1;
    std::size_t n = 0;
    std::uint32_t cp = 0;
    // 0xC0 and 0xC1 could start only overlong forms, so leaving them out here spares the two-byte
    // case a check below.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text must be refused before its missing bytes are read.
    if (s.size() < n)
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80)
            return 0;
        // Six bits join per continuation byte: E2 80 A8 gives 0x2, 0x80, then 0x2028.
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not valid UTF-8.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

void appendU00(std::string &out, unsigned char c) {
    out += "\\u00";
    out += text::LowerHexDigits[c >> 4];
    out += text::LowerHexDigits[c & 15];
}

bool sharedJsEscape(std::string &out, unsigned char c) {
    switch (c) {
    case '"':
        out += "\\\"";
        return true;
    case '\\':
        out += "\\\\";
        return true;
    case '\n':
        out += "\\n";
        return true;
    case '\r':
        out += "\\r";
        return true;
    case '<':
        out += "\\u003c";
        return true;
    case '>':
        out += "\\u003e";
        return true;
    case '&':
        out += "\\u0026";
        return true;
    default:
        return false;
    }
}

void asciiOrU00(std::string &out, unsigned char c) {
    if (c < 0x20)
        appendU00(out, c);
    else
        out += static_cast<char>(c);
}


void appendJsonString(std::string &out, std::string_view s) {
    out += '"';
    walkJs(
        out, s,
        [&](unsigned char c) {
            if (!sharedJsEscape(out, c))
                asciiOrU00(out, c);
        },
        "\\ufffd");
    out += '"';
}

} // namespace qiro::text
