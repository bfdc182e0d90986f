#include "login/operator_text.hpp"

#include "text/hex.hpp"
#include "text/js_text.hpp"

namespace qiro::login {

namespace {

// Whether the well-formed UTF-8 sequence \p seq encodes a character that must not reach
// a screen raw: a control, a line break a viewer may act on, or a bidirectional control
// that makes a screen show characters in another order than they are pasted.
bool isHidden(std::string_view seq) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(seq[i]); };
    if (seq.size() == 1)
        return b(0) < 0x20 || b(0) == 0x7f;
    if (seq.size() == 2)
        return (b(0) == 0xc2 && b(1) <= 0x9f) || (b(0) == 0xd8 && b(1) == 0x9c); // C1, U+061C
    if (seq.size() != 3 || b(0) != 0xe2)
        return false;
    if (b(1) == 0x80) // U+200E, U+200F, U+2028, U+2029, U+202A to U+202E
        return b(2) == 0x8e || b(2) == 0x8f || (b(2) >= 0xa8 && b(2) <= 0xae);
    return b(1) == 0x81 && b(2) >= 0xa6 && b(2) <= 0xa9; // U+2066 to U+2069
}

// Calls \p each with every piece of \p text: a character to keep (true) or bytes to
// escape (false).
template <typename Each> void splitText(std::string_view text, Each each) {
    while (!text.empty()) {
        std::size_t n = text::utf8SequenceLength(text);
        if (n == 0) {
            each(text.substr(0, 1), false);
            text.remove_prefix(1);
            continue;
        }
        std::string_view seq = text.substr(0, n);
        each(seq, !isHidden(seq));
        text.remove_prefix(n);
    }
}

} // namespace

bool isPlainText(std::string_view text) {
    bool plain = true;
    splitText(text, [&](std::string_view, bool keep) { plain = plain && keep; });
    return plain;
}

std::string shownText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    splitText(text, [&](std::string_view piece, bool keep) {
        if (keep) {
            out.append(piece);
            return;
        }
        for (char c : piece) {
            auto v = static_cast<unsigned char>(c);
            out += "\\x";
            out += text::LowerHexDigits[v >> 4];
            out += text::LowerHexDigits[v & 0xf];
        }
    });
    return out;
}

std::string shellWord(std::string_view text) {
    bool plain = !text.empty();
    for (char c : text) {
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == ':' || c == '-' || c == '_' || c == '@' || c == '/' ||
                    c == '+' || c == ',';
        plain = plain && safe;
    }
    if (plain)
        return std::string(text);
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string adminOperand(std::string_view text) {
    // "--" first in both forms: a value such as "--all" or "-h" is then an operand.
    if (isPlainText(text))
        return "-- " + shellWord(text);
    return "--hex -- " +
           text::toHex(reinterpret_cast<const unsigned char *>(text.data()), text.size());
}

} // namespace qiro::login
