#pragma once

// String literals of JSON and JavaScript: the escapes they share and the walk over UTF-8
// that both make, so that a string reads the same in a script, a page and a report.

#include <cstddef>
#include <string>
#include <string_view>

namespace qiro::text {

/// Length of the valid UTF-8 sequence at the start of \p s, or 0 when it is not one.
std::size_t utf8SequenceLength(std::string_view s);

/// A JSON string literal in double quotes: '"' to "\"", '\\' to "\\\\", line feed to "\n",
/// carriage return to "\r", every other byte below 0x20 to "\u00" and two lowercase hex
/// digits, '<' '>' '&' to "\u003c" "\u003e" "\u0026", U+2028 and U+2029 to "\u2028" and
/// "\u2029", each byte that is not part of valid UTF-8 to "\ufffd"; the rest copied.
void appendJsonString(std::string &out, std::string_view s);

/// \p c as "\u00" and two lowercase hex digits.
void appendU00(std::string &out, unsigned char c);

/// The escapes that JSON strings and JavaScript strings share: '"' '\\' line feed,
/// carriage return, '<' '>' '&'. Returns false, writing nothing, for any other byte.
bool sharedJsEscape(std::string &out, unsigned char c);

/// A byte below 0x20 as \u00XX, any other ASCII byte as itself.
void asciiOrU00(std::string &out, unsigned char c);

// Walks \p s by UTF-8 sequences: \p ascii gets each ASCII byte and returns whether it
// wrote it; multi-byte sequences are copied except U+2028/U+2029; bad bytes get \p bad.
template <class Ascii>
void walkJs(std::string &out, std::string_view s, Ascii ascii, std::string_view bad) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ascii(c);
            ++i;
            continue;
        }
        std::size_t n = utf8SequenceLength(s.substr(i));
        if (n == 0) {
            out += bad;
            ++i;
            continue;
        }
        std::string_view seq = s.substr(i, n);
        if (seq == "\xE2\x80\xA8")
            out += "\\u2028";
        else if (seq == "\xE2\x80\xA9")
            out += "\\u2029";
        else
            out += seq;
        i += n;
    }
}


} // namespace qiro::text
