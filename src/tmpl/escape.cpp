/*
 * Writes template values in the form needed by the place where they land in HTML, a URL,
 * JavaScript or CSS. applyEscape is where the parts meet: it resolves the value, prints it if it
 * is not text already, runs the filter chosen by the plan, and then escapes the result for the
 * surrounding HTML as the plan's embedding says. The escapers append to the caller's string and
 * keep no state. Filters that refuse their input write FilterFailsafe in its place instead of
 * reporting an error, so rendering goes on.
 */
#include "tmpl/escape.hpp"

#include "text/ascii.hpp"
#include "text/hex.hpp"
#include "text/js_text.hpp"
#include "text/percent.hpp"
#include "tmpl/html_context.hpp"

#include <cstdint>

namespace qiro::tmpl {

namespace {

using text::appendU00;
using text::asciiOrU00;
using text::LowerHexDigits;
using text::sharedJsEscape;
using text::walkJs;

bool isAsciiAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void appendPercent(std::string &out, unsigned char c) { text::appendPercentEscape(out, c); }

} // namespace


void escapeHtml(std::string &out, std::string_view s) {
    // Start of the bytes not yet copied; unchanged stretches are appended in one piece. For "a<b"
    // the '<' at index 1 flushes "a", and run becomes 2, leaving "b" for the append after the
    // loop.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char *rep = nullptr;
        switch (s[i]) {
        case '\0':
            // U+FFFD in UTF-8, since HTML does not allow a NUL character.
            rep = "\xEF\xBF\xBD";
            break;
        case '"':
            rep = "&#34;";
            break;
        case '&':
            rep = "&amp;";
            break;
        case '\'':
            rep = "&#39;";
            break;
        case '+':
            rep = "&#43;";
            break;
        case '<':
            rep = "&lt;";
            break;
        case '>':
            rep = "&gt;";
            break;
        default:
            continue;
        }
        out.append(s.substr(run, i - run));
        out += rep;
        run = i + 1;
    }
    out.append(s.substr(run));
}

void escapeHtmlUnquoted(std::string &out, std::string_view s) {
    // With nothing after the '=', an HTML parser would skip the blanks and take the next attribute
    // as this one's value.
    if (s.empty()) {
        out += FilterFailsafe;
        return;
    }
    for (char c : s) {
        switch (c) {
        case '\0':
            out += "&#xfffd;";
            break;
        // Blanks end an unquoted value, so they are written as character references, which the
        // parser decodes without ending it.
        case '\t':
            out += "&#9;";
            break;
        case '\n':
            out += "&#10;";
            break;
        case '\v':
            out += "&#11;";
            break;
        case '\f':
            out += "&#12;";
            break;
        case '\r':
            out += "&#13;";
            break;
        case ' ':
            out += "&#32;";
            break;
        case '"':
            out += "&#34;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '\'':
            out += "&#39;";
            break;
        case '+':
            out += "&#43;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '=':
            out += "&#61;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '`':
            out += "&#96;";
            break;
        default:
            out += c;
        }
    }
}

void normalizeUrl(std::string &out, std::string_view s) {
    // '%' is kept so that existing escapes are not encoded twice: "a%20b c" becomes "a%20b%20c".
    // Bytes above 0x7F are encoded one by one.
    static constexpr std::string_view keep = "-._~:/?#[]@!$&'()*+,;=%";
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (isAsciiAlnum(c) || keep.find(ch) != std::string_view::npos)
            out += ch;
        else
            appendPercent(out, c);
    }
}

// Encodes the URL delimiters and '%' as well, so the text stays a single component: "a&b=5%"
// becomes "a%26b%3D5%25".
void escapeUrlQuery(std::string &out, std::string_view s) {
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (isAsciiAlnum(c) || ch == '-' || ch == '.' || ch == '_' || ch == '~')
            out += ch;
        else
            appendPercent(out, c);
    }
}

void filterUrl(std::string &out, std::string_view s) {
    // A colon names a scheme only when it comes before any '/', '?' or '#'. "/a:b" is therefore a
    // relative URL and passes, while "javascript:x" is replaced by '#' and the failsafe text.
    std::size_t colon = s.find(':');
    std::size_t stop = s.find_first_of("/?#");
    if (colon != std::string_view::npos && (stop == std::string_view::npos || colon < stop)) {
        std::string scheme;
        for (char c : s.substr(0, colon))
            scheme += text::toLower(static_cast<char>(c));
        if (scheme != "http" && scheme != "https" && scheme != "mailto") {
            out += '#';
            out += FilterFailsafe;
            return;
        }
    }
    normalizeUrl(out, s);
}


// On false, \p out may already hold part of the value, so the caller has to discard what was
// appended.
bool appendJsonValue(std::string &out, const Value &v, int maxDepth) {
    // Each step into a list, map, record or reference uses up one level, which also ends a walk
    // through references that form a cycle. With a depth of 1 an empty list succeeds, but a list
    // of one number fails.
    if (maxDepth <= 0)
        return false;
    switch (v.kind()) {
    case Value::Kind::None:
        out += "null";
        return true;
    case Value::Kind::Bool:
        out += v.asBool() ? "true" : "false";
        return true;
    case Value::Kind::Int:
        out += std::to_string(v.asInt());
        return true;
    case Value::Kind::Text:
        appendJsonString(out, v.asText());
        return true;
    case Value::Kind::Html:
        appendJsonString(out, v.asHtml().Html);
        return true;
    case Value::Kind::Time:
        appendJsonString(out, formatTimeRfc3339(v.asTime().At));
        return true;
    case Value::Kind::Ref:
        if (!v.target()) {
            out += "null";
            return true;
        }
        return appendJsonValue(out, *v.target(), maxDepth - 1);
    case Value::Kind::List: {
        out += '[';
        bool first = true;
        for (const Value &e : v.asList()) {
            if (!first)
                out += ',';
            first = false;
            if (!appendJsonValue(out, e, maxDepth - 1))
                return false;
        }
        out += ']';
        return true;
    }
    case Value::Kind::Map:
    case Value::Kind::Record: {
        out += '{';
        bool first = true;
        // Shared by maps and records, whose members differ only in where they are stored; a false
        // result stops the walk at once.
        auto member = [&](const std::string &k, const Value &e) {
            if (!first)
                out += ',';
            first = false;
            appendJsonString(out, k);
            out += ':';
            return appendJsonValue(out, e, maxDepth - 1);
        };
        if (v.kind() == Value::Kind::Map) {
            for (const auto &[k, e] : v.asMap())
                if (!member(k, e))
                    return false;
        } else {
            for (const auto &[k, e] : v.asRecord().Fields)
                if (!member(k, e))
                    return false;
        }
        out += '}';
        return true;
    }
    }
    return false;
}

void escapeJsValue(std::string &out, const Value &v) {
    // Built apart from \p out so that a half-written literal can be dropped for "null" when the
    // depth runs out.
    std::string lit;
    if (!appendJsonValue(lit, v))
        lit = "null";
    auto ident = [](char c) {
        return isAsciiAlnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
    };
    // Blanks keep a literal from fusing with a neighbouring word: after "return", the value true
    // would otherwise give "returntrue". Numbers, true, false and null are padded on both sides,
    // while strings, lists and objects begin and end with punctuation and need none.
    bool pad = !lit.empty() && (ident(lit.front()) || ident(lit.back()));
    if (pad)
        out += ' ';
    out += lit;
    if (pad)
        out += ' ';
}

namespace {
void jsStringByte(std::string &out, unsigned char c) {
    switch (c) {
    case '\'':
        out += "\\'";
        return;
    case '\t':
        out += "\\t";
        return;
    case '/':
        out += "\\/";
        return;
    case '`':
        out += "\\u0060";
        return;
    case 0x7F:
        appendU00(out, c);
        return;
    default:
        if (!sharedJsEscape(out, c))
            asciiOrU00(out, c);
    }
}
} // namespace

void escapeJsString(std::string &out, std::string_view s) {
    walkJs(
        out, s, [&](unsigned char c) { jsStringByte(out, c); }, "\\ufffd");
}

void escapeJsRegexp(std::string &out, std::string_view s) {
    // An empty pattern would leave "//", which starts a comment in JavaScript.
    if (s.empty()) {
        out += "(?:)";
        return;
    }
    static constexpr std::string_view special = ".*+?^${}()|[]";
    walkJs(
        out, s,
        [&](unsigned char c) {
            // The backslash goes out first and jsStringByte then writes the character unchanged,
            // so "a.b" becomes "a\.b". Backslash and '/' are not in the list because jsStringByte
            // already escapes them; listing them would do it twice.
            if (special.find(static_cast<char>(c)) != std::string_view::npos)
                out += '\\';
            jsStringByte(out, c);
        },
        "\\ufffd");
}

void filterCss(std::string &out, std::string_view s) {
    static constexpr std::string_view allowed = " #%-_.,!";
    std::string folded;
    for (char c : s) {
        if (!isAsciiAlnum(static_cast<unsigned char>(c)) &&
            allowed.find(c) == std::string_view::npos) {
            out += FilterFailsafe;
            return;
        }
        // Hyphens are dropped and letters lowered in this copy only, so "-moz-binding" is found as
        // "mozbinding" and "Exp-ression" as "expression".
        if (c != '-')
            folded += text::toLower(static_cast<char>(c));
    }
    if (folded.find("expression") != std::string::npos ||
        folded.find("mozbinding") != std::string::npos) {
        out += FilterFailsafe;
        return;
    }
    // The original text is appended, not the folded copy, and only after the whole of it has
    // passed.
    out += s;
}

void escapeCssString(std::string &out, std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // Valid sequences are copied whole; a bad byte becomes an escaped U+FFFD and the scan
            // resumes at the very next byte.
            std::size_t n = utf8SequenceLength(s.substr(i));
            if (n == 0) {
                out += "\\fffd ";
                ++i;
                continue;
            }
            out += s.substr(i, n);
            i += n;
            continue;
        }
        ++i;
        if (isAsciiAlnum(c)) {
            out += static_cast<char>(c);
            continue;
        }
        if (c == 0) {
            out += "\\fffd ";
            continue;
        }
        // The closing blank ends the escape, otherwise a hexadecimal digit after it would be read
        // as part of the number: a double quote followed by "a" becomes "\22 a". A value below 16
        // takes one digit, so a line feed is "\a ".
        out += '\\';
        if (c >= 16)
            out += LowerHexDigits[c >> 4];
        out += LowerHexDigits[c & 15];
        out += ' ';
    }
}

void filterAttrName(std::string &out, std::string_view s) {
    // Names that attrKindOf does not class as Plain are refused, because the value that follows is
    // not escaped for a special kind of attribute.
    if (s.empty() || attrKindOf(s) != AttrKind::Plain) {
        out += FilterFailsafe;
        return;
    }
    // Collected apart so that a name refused halfway, such as "data_x" at its underscore, leaves
    // nothing but the failsafe text in \p out.
    std::string name;
    for (char c : s) {
        if (!isAsciiAlnum(static_cast<unsigned char>(c)) && c != '-') {
            out += FilterFailsafe;
            return;
        }
        name += text::toLower(static_cast<char>(c));
    }
    out += name;
}

void applyEscape(std::string &out, const EscapePlan &plan, const Value &v) {
    if (plan.Filtering == Filter::Elide)
        return;
    const Value *r = v.resolve();
    // Markup passes whole, skipping both filter and embedding, when the plan trusts it; without
    // that flag an Html value is treated like other values.
    if (plan.TrustHtml && r && r->kind() == Value::Kind::Html) {
        out += r->asHtml().Html;
        return;
    }
    // With no embedding to apply, the literal can go straight to \p out without a temporary
    // string.
    if (plan.Filtering == Filter::JsValue && plan.Embedding == Embed::Raw) {
        escapeJsValue(out, v);
        return;
    }
    // Text values are escaped in place; everything else is printed first.
    std::string printed;
    // A view into the value, printed or filtered, so both strings must outlive the embedding step
    // at the end.
    std::string_view text;
    if (r && r->kind() == Value::Kind::Text) {
        text = r->asText();
    } else if (plan.Filtering != Filter::JsValue) {
        appendText(printed, v);
        text = printed;
    }
    std::string filtered;
    if (plan.Filtering == Filter::JsValue) {
        escapeJsValue(filtered, v);
        text = filtered;
    } else if (plan.Filtering != Filter::Plain) {
        using TextFilter = void (*)(std::string &, std::string_view);
        // Indexed by Filter; Plain, JsValue and Elide are handled above. A srcdoc value
        // is escaped once as text of the document it holds, and once more as the attribute.
        static constexpr TextFilter filters[] = {
            nullptr,        filterAttrName, filterUrl, normalizeUrl,    escapeUrlQuery, nullptr,
            escapeJsString, escapeJsRegexp, filterCss, escapeCssString, escapeHtml};
        // The result still passes through the embedding below: normalizeUrl keeps the '&' of
        // "/?a=1&b=2", and escapeHtml then writes it as "&amp;". The browser undoes the two in the
        // opposite order, so they cannot be swapped.
        filters[static_cast<int>(plan.Filtering)](filtered, text);
        text = filtered;
    }
    switch (plan.Embedding) {
    case Embed::Raw:
        out += text;
        return;
    case Embed::Html:
        escapeHtml(out, text);
        return;
    case Embed::HtmlUnquoted:
        escapeHtmlUnquoted(out, text);
        return;
    }
}

} // namespace qiro::tmpl
