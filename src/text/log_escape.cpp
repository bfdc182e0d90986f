#include "text/log_escape.hpp"

#include "text/hex.hpp"

namespace qiro::text {

namespace {

void appendEscaped(std::string &out, std::string_view bytes) {
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        out += "\\x";
        out += LowerHexDigits[b >> 4];
        out += LowerHexDigits[b & 0xf];
    }
}

// The length of the well-formed UTF-8 sequence at the start of \p text, or 0.
std::size_t utf8Length(std::string_view text) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    auto cont = [&](std::size_t i) { return i < text.size() && (at(i) & 0xc0) == 0x80; };
    unsigned char b = at(0);
    if (b >= 0xc2 && b <= 0xdf)
        return cont(1) ? 2 : 0;
    if (b >= 0xe0 && b <= 0xef) {
        if (!cont(1) || !cont(2))
            return 0;
        if ((b == 0xe0 && at(1) < 0xa0) || (b == 0xed && at(1) > 0x9f))
            return 0; // overlong, or a surrogate
        return 3;
    }
    if (b >= 0xf0 && b <= 0xf4) {
        if (!cont(1) || !cont(2) || !cont(3))
            return 0;
        if ((b == 0xf0 && at(1) < 0x90) || (b == 0xf4 && at(1) > 0x8f))
            return 0;
        return 4;
    }
    return 0;
}

// Whether a viewer may end a line at the character \p seq encodes: the C1 controls
// (U+0080 to U+009F, NEL among them) and the line and paragraph separators.
bool breaksLines(std::string_view seq) {
    auto b0 = static_cast<unsigned char>(seq[0]);
    if (seq.size() == 2)
        return b0 == 0xc2 && static_cast<unsigned char>(seq[1]) <= 0x9f;
    return seq == "\xe2\x80\xa8" || seq == "\xe2\x80\xa9";
}

} // namespace

void appendLogSafe(std::string &out, std::string_view text) {
    while (!text.empty()) {
        auto b = static_cast<unsigned char>(text[0]);
        std::size_t n = 1;
        if (b < 0x20 || b == 0x7f) {
            appendEscaped(out, text.substr(0, 1));
        } else if (b < 0x80) {
            out += text[0];
        } else if ((n = utf8Length(text)) != 0) {
            std::string_view seq = text.substr(0, n);
            if (breaksLines(seq))
                appendEscaped(out, seq);
            else
                out.append(seq);
        } else {
            // A byte outside any UTF-8 sequence: a single-byte viewer reads 0x80 to 0x9F
            // as the C1 controls.
            n = 1;
            if (b <= 0x9f)
                appendEscaped(out, text.substr(0, 1));
            else
                out += text[0];
        }
        text.remove_prefix(n);
    }
}

} // namespace qiro::text
