/*
 * Turns template text into a flat token list in one forward pass. run() alternates between plain
 * text, up to the next "{{", and an action, which action() reads item by item until its closing
 * delimiter. Inside actions pos_ moves only through advanceTo(), which keeps the line and column
 * in step with it. A false result from any step means an Error token has just been added, and
 * run() then returns at once, so the list ends in either Error or Eof and is never empty. The
 * parser relies on that last token.
 */
#include "tmpl/lexer.hpp"

#include "text/hex.hpp"

#include <cstdint>

namespace qiro::tmpl {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// The underscore counts as a letter, so "_a" is an identifier. Bytes outside ASCII match none of
// these tests and are rejected when they stand in an action outside a string.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }

// Writes the code point in the shortest UTF-8 form. For example 0xE9 takes the two-byte branch:
// 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9.
void appendUtf8(std::string &out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Holds the scan state for one text. run() moves the token list out, so an object serves for one
// run, and the text behind s_ must stay alive until then.
class Lexer {
  public:
    explicit Lexer(std::string_view text) : s_(text) {}

    std::vector<Token> run() {
        while (pos_ < s_.size()) {
            std::size_t open = s_.find("{{", pos_);
            std::size_t textEnd = open == std::string_view::npos ? s_.size() : open;
            std::string_view text = s_.substr(pos_, textEnd - pos_);
            if (open == std::string_view::npos) {
                emitText(text, here());
                pos_ = s_.size();
                break;
            }
            // "{{- " trims the white space before the action.
            bool trimLeft = open + 3 < s_.size() && s_[open + 2] == '-' && isSpace(s_[open + 3]);
            // White space must follow the "-", which keeps "{{-3}}" an action holding the number
            // -3. Only the local view is shortened; advanceTo(open) still walks over the trimmed
            // characters, so later positions stay right.
            if (trimLeft)
                while (!text.empty() && isSpace(text.back()))
                    text.remove_suffix(1);
            emitText(text, here());
            advanceTo(open);
            if (!action(trimLeft))
                return std::move(tokens_);
        }
        tokens_.push_back(Token{TokenKind::Eof, "", here(), false});
        return std::move(tokens_);
    }

  private:
    Pos here() const { return Pos{line_, col_}; }

    // Counts bytes, not characters: a two-byte UTF-8 letter moves the column by two. A newline
    // starts the next line at column 1.
    void advanceTo(std::size_t target) {
        for (; pos_ < target; ++pos_) {
            if (s_[pos_] == '\n') {
                ++line_;
                col_ = 1;
            } else {
                ++col_;
            }
        }
    }

    // The pending trim is used up here even when the text is empty. In "{{.A -}}{{.B}} x" the
    // empty run between the actions clears the flag, so the space before "x" survives.
    void emitText(std::string_view text, Pos where) {
        if (pendingTrim_) {
            while (!text.empty() && isSpace(text.front()))
                text.remove_prefix(1);
            pendingTrim_ = false;
        }
        if (!text.empty())
            tokens_.push_back(Token{TokenKind::Text, std::string(text), where, false});
    }

    // Returns false so that callers can report and leave in one statement.
    bool fail(std::string message, Pos where) {
        tokens_.push_back(Token{TokenKind::Error, std::move(message), where, false});
        return false;
    }

    // True when " -}}" or "}}" closes the action at pos_; sets pendingTrim_ for the former.
    bool atClose(std::size_t &len) {
        if (s_.compare(pos_, 2, "}}") == 0) {
            len = 2;
            return true;
        }
        // Matches just one white space character before the "-". With two spaces, the first is
        // skipped by action() as ordinary space and the second then matches here. The length 4 is
        // how action() recognizes a trimming close.
        if (isSpace(s_[pos_]) && s_.compare(pos_ + 1, 3, "-}}") == 0) {
            len = 4;
            return true;
        }
        return false;
    }

    bool action(bool trimLeft) {
        Pos start = here();
        // Skips "{{", or "{{- " with its white space character.
        advanceTo(pos_ + (trimLeft ? 4 : 2));
        // A comment must fill the whole action.
        if (s_.compare(pos_, 2, "/*") == 0)
            return comment(start);
        tokens_.push_back(Token{TokenKind::LeftDelim, "{{", start, false});
        bool space = false;
        while (true) {
            // Reported at the opening delimiter, because the end of the text would not show which
            // action was left open.
            if (pos_ >= s_.size())
                return fail("unclosed action", start);
            std::size_t closeLen = 0;
            if (atClose(closeLen)) {
                pendingTrim_ = closeLen == 4;
                tokens_.push_back(Token{TokenKind::RightDelim, "}}", here(), space});
                advanceTo(pos_ + closeLen);
                return true;
            }
            char c = s_[pos_];
            if (isSpace(c)) {
                space = true;
                advanceTo(pos_ + 1);
                continue;
            }
            if (!item(space))
                return false;
            space = false;
        }
    }

    bool comment(Pos start) {
        std::size_t close = s_.find("*/", pos_ + 2);
        if (close == std::string_view::npos)
            return fail("unclosed comment", start);
        std::size_t after = close + 2;
        if (s_.compare(after, 2, "}}") == 0) {
            advanceTo(after + 2);
            return true;
        }
        if (after < s_.size() && isSpace(s_[after]) && s_.compare(after + 1, 3, "-}}") == 0) {
            advanceTo(after + 4);
            pendingTrim_ = true;
            return true;
        }
        return fail("comment does not end the action", start);
    }

    // Reads one token at pos_. The caller has already ruled out white space, a closing delimiter
    // and the end of the text.
    bool item(bool space) {
        Pos where = here();
        char c = s_[pos_];
        // The length is passed separately from the text and counts source bytes to consume. The
        // position was taken before moving, so it marks the token's first character.
        auto push = [&](TokenKind k, std::string text, std::size_t len) {
            tokens_.push_back(Token{k, std::move(text), where, space});
            advanceTo(pos_ + len);
            return true;
        };
        if (c == '|')
            return push(TokenKind::Pipe, "|", 1);
        if (c == '(')
            return push(TokenKind::LeftParen, "(", 1);
        if (c == ')')
            return push(TokenKind::RightParen, ")", 1);
        if (c == ',')
            return push(TokenKind::Comma, ",", 1);
        if (c == '=')
            return push(TokenKind::Assign, "=", 1);
        if (c == ':') {
            if (s_.compare(pos_, 2, ":=") != 0)
                return fail("expected :=", where);
            return push(TokenKind::Declare, ":=", 2);
        }
        if (c == '"' || c == '`')
            return quoted(where, space);
        if (c == '.' || c == '$') {
            // Stops at the next ".", so ".A.B" becomes the fields ".A" and ".B". The second has no
            // space before it, which is how the parser knows it continues the path. A lone "$" is
            // a valid variable.
            std::size_t end = pos_ + 1;
            while (end < s_.size() && isAlnum(s_[end]))
                ++end;
            std::string word(s_.substr(pos_, end - pos_));
            if (c == '$')
                return push(TokenKind::Variable, word, word.size());
            if (word.size() == 1)
                return push(TokenKind::Dot, ".", 1);
            if (isDigit(word[1]))
                return fail("unexpected number after \".\"", where);
            return push(TokenKind::Field, word, word.size());
        }
        if (isDigit(c) ||
            ((c == '-' || c == '+') && pos_ + 1 < s_.size() && isDigit(s_[pos_ + 1]))) {
            // Only whole numbers are read. "1.5" yields the number 1 and then fails on ".5" in the
            // branch above; "12ab" fails just below.
            std::size_t end = pos_ + 1;
            while (end < s_.size() && isDigit(s_[end]))
                ++end;
            if (end < s_.size() && isAlpha(s_[end]))
                return fail("bad number syntax", where);
            return push(TokenKind::Number, std::string(s_.substr(pos_, end - pos_)), end - pos_);
        }
        if (isAlpha(c)) {
            std::size_t end = pos_;
            while (end < s_.size() && isAlnum(s_[end]))
                ++end;
            std::string word(s_.substr(pos_, end - pos_));
            TokenKind k = TokenKind::Identifier;
            if (word == "true" || word == "false")
                k = TokenKind::Bool;
            else if (word == "nil")
                k = TokenKind::Nil;
            else if (word == "if" || word == "else" || word == "end" || word == "range" ||
                     word == "with" || word == "define" || word == "template" || word == "block")
                k = TokenKind::Keyword;
            return push(k, word, word.size());
        }
        return fail(std::string("unexpected character \"") + c + "\" in action", where);
    }

    // Builds the decoded value while pos_ stays at the opening quote until the string is complete.
    // Backquoted strings are raw: backslashes are kept and newlines allowed, while a newline in a
    // double-quoted string ends it with an error.
    bool quoted(Pos where, bool space) {
        char q = s_[pos_];
        std::string value;
        std::size_t i = pos_ + 1;
        for (;; ++i) {
            if (i >= s_.size() || (q == '"' && s_[i] == '\n'))
                return fail("unterminated string", where);
            char c = s_[i];
            if (c == q)
                break;
            if (c != '\\' || q == '`') {
                value += c;
                continue;
            }
            if (++i >= s_.size())
                return fail("unterminated string", where);
            switch (s_[i]) {
            case 'n':
                value += '\n';
                break;
            case 't':
                value += '\t';
                break;
            case 'r':
                value += '\r';
                break;
            case '\\':
                value += '\\';
                break;
            case '"':
                value += '"';
                break;
            case '\'':
                value += '\'';
                break;
            case 'x':
            case 'u': {
                int digits = s_[i] == 'x' ? 2 : 4;
                std::uint32_t cp = 0;
                for (int k = 0; k < digits; ++k) {
                    // The end of the text is treated like a bad digit, so a cut-off escape fails
                    // without reading past the end.
                    int h = i + 1 < s_.size() ? text::hexValue(s_[i + 1]) : -1;
                    if (h < 0)
                        return fail("bad escape in string", where);
                    cp = cp * 16 + static_cast<std::uint32_t>(h);
                    ++i;
                }
                if (digits == 2)
                    value += static_cast<char>(cp);
                else
                    appendUtf8(value, cp);
                break;
            }
            default:
                return fail("bad escape in string", where);
            }
        }
        tokens_.push_back(Token{TokenKind::String, std::move(value), where, space});
        // Steps over the whole literal, counting the newlines a backquoted string may contain.
        advanceTo(i + 1);
        return true;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    int line_ = 1;
    int col_ = 1;
    // Set by a trimming close and consumed by the next emitText() call.
    bool pendingTrim_ = false;
    std::vector<Token> tokens_;
};

} // namespace

std::vector<Token> lex(std::string_view text) { return Lexer(text).run(); }

} // namespace qiro::tmpl
