#pragma once

#include "text/js_text.hpp"

#include "tmpl/value.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace qiro::tmpl {

/// What a filter writes in place of a value it refuses: harmless wherever it lands.
inline constexpr std::string_view FilterFailsafe = "ZgotmplZ";

/// HTML text and quoted plain attribute values. Maps NUL to U+FFFD, '"' to "&#34;",
/// '&' to "&amp;", '\'' to "&#39;", '+' to "&#43;", '<' to "&lt;", '>' to "&gt;"; every
/// other byte is copied.
void escapeHtml(std::string &out, std::string_view s);

/// Unquoted attribute values. Maps NUL to "&#xfffd;", tab "&#9;", line feed "&#10;",
/// vertical tab "&#11;", form feed "&#12;", carriage return "&#13;", space "&#32;",
/// '"' "&#34;", '&' "&amp;", '\'' "&#39;", '+' "&#43;", '<' "&lt;", '=' "&#61;",
/// '>' "&gt;", '`' "&#96;"; other bytes copied. An empty value becomes FilterFailsafe,
/// so the next attribute is never swallowed into this one.
void escapeHtmlUnquoted(std::string &out, std::string_view s);

/// An attribute name printed where a name goes. Written lower-cased when it consists of
/// ASCII letters, digits and '-' only and names a plain attribute (not an event handler,
/// "style", "srcdoc" or a URL attribute); anything else becomes FilterFailsafe.
void filterAttrName(std::string &out, std::string_view s);

/// The start of a URL attribute value. A value whose scheme (the text before a ':' that
/// comes before any '/', '?' or '#') is not http, https or mailto (any letter case)
/// becomes "#" followed by FilterFailsafe; otherwise it is normalized as by normalizeUrl.
void filterUrl(std::string &out, std::string_view s);

/// The path part of a URL. Bytes A-Z a-z 0-9 and - . _ ~ : / ? # [ ] @ ! $ & ' ( ) * + , ; =
/// and '%' are copied; every other byte (space, '"', '<', '>', '\\', '^', '`', '{', '|',
/// '}', control and non-ASCII bytes) is written as "%" and two upper-case hex digits.
void normalizeUrl(std::string &out, std::string_view s);

/// The query or fragment part of a URL. Bytes A-Z a-z 0-9 and - . _ ~ are copied; every
/// other byte is written as "%" and two upper-case hex digits.
void escapeUrlQuery(std::string &out, std::string_view s);

/// A JSON string literal in double quotes (text/js_text.hpp).
using text::appendJsonString;

/// A value as a JSON literal, its strings as appendJsonString writes them: none and a
/// none reference "null", bools "true"/"false", integers in decimal, text and trusted
/// HTML as strings, time values as RFC 3339 strings, lists as arrays, maps as objects in
/// key order, records as objects in field order, references as their target. Returns
/// false, having written part of the literal, when nesting goes deeper than \p maxDepth.
bool appendJsonValue(std::string &out, const Value &v, int maxDepth = 1000);

/// A value in JavaScript code: the JSON literal of appendJsonValue, with one space on
/// each side when it begins or ends with a letter, digit, '_' or '$', so that it never
/// joins an adjacent identifier or keyword. A value nested too deep gives "null".
void escapeJsValue(std::string &out, const Value &v);

/// Text inside a JavaScript string literal (either quote): '\\' to "\\\\", '\'' to "\'",
/// '"' to "\"", line feed "\n", carriage return "\r", tab "\t", DEL and other bytes below 0x20
/// "\u00" and two lowercase hex digits, '<' "\u003c", '>' "\u003e", '&' "\u0026",
/// '/' "\/", '`' "\u0060", U+2028 "\u2028", U+2029 "\u2029", bytes not part of valid
/// UTF-8 "\ufffd"; the rest copied.
void escapeJsString(std::string &out, std::string_view s);

/// Text inside a JavaScript regular expression literal: as escapeJsString, and in
/// addition each of . * + ? ^ $ { } ( ) | [ ] gets a '\\' before it. Empty text becomes
/// "(?:)" so that the literal never turns into a comment.
void escapeJsRegexp(std::string &out, std::string_view s);

/// A value in CSS code (a property value): copied when made only of ASCII letters, digits,
/// space and # % - _ . , ! and when, lower-cased with '-' removed, it contains neither
/// "expression" nor "mozbinding"; anything else becomes FilterFailsafe.
void filterCss(std::string &out, std::string_view s);

/// Text inside a CSS string: ASCII letters, digits and valid non-ASCII UTF-8 are copied;
/// every other ASCII byte is written as '\\', its lowercase hex code and one space (the
/// space ends the escape); NUL and bytes not part of valid UTF-8 become "\\fffd ".
void escapeCssString(std::string &out, std::string_view s);

/// Length of the valid UTF-8 sequence at the start of \p s (text/js_text.hpp).
using text::utf8SequenceLength;

} // namespace qiro::tmpl

namespace qiro::tmpl {

/// Which escaper of the above turns a printed value into text for its place.
enum class Filter : std::uint8_t {
    Plain,     ///< the default text form, then the embedding below
    AttrName,  ///< filterAttrName
    UrlStart,  ///< filterUrl
    UrlPath,   ///< normalizeUrl
    UrlQuery,  ///< escapeUrlQuery
    JsValue,   ///< escapeJsValue
    JsString,  ///< escapeJsString
    JsRegexp,  ///< escapeJsRegexp
    CssValue,  ///< filterCss
    CssString, ///< escapeCssString
    HtmlText,  ///< escapeHtml, for a value that becomes text of an embedded document (srcdoc)
    Elide,     ///< nothing is written (the value stands inside a comment)
};

/// How the filtered text is embedded in the markup around it.
enum class Embed : std::uint8_t {
    Raw,          ///< copied (script and style bodies, attribute names)
    Html,         ///< escapeHtml (element text, RCDATA, quoted attribute values)
    HtmlUnquoted, ///< escapeHtmlUnquoted (unquoted attribute values)
};

/// The escaping of one action, fixed when the template is prepared.
struct EscapePlan {
    Filter Filtering = Filter::Plain;
    Embed Embedding = Embed::Html;
    bool TrustHtml = false; ///< trusted HTML is written unchanged (element text only)
};

/// Appends \p v to \p out escaped as \p plan says.
void applyEscape(std::string &out, const EscapePlan &plan, const Value &v);

} // namespace qiro::tmpl
