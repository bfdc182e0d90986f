#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qiro::tmpl {

/// Where in the markup the output stands.
enum class State : std::uint8_t {
    Text,        ///< element content
    Tag,         ///< inside a tag, where an attribute name may start
    TagName,     ///< right after a tag name that the next text might still continue
    AttrName,    ///< right after an attribute name
    AfterName,   ///< after an attribute name and white space
    BeforeValue, ///< after "="
    Attr,        ///< inside a plain or URL attribute value
    RCData,      ///< content of title or textarea
    HtmlComment, ///< inside "<!-- ... -->"
    Js,          ///< JavaScript code (script body or event handler)
    JsDqStr,     ///< JavaScript "..." string
    JsSqStr,     ///< JavaScript '...' string
    JsRegexp,    ///< JavaScript /.../ literal
    JsTmpl,      ///< JavaScript `...` template literal
    JsLineCmt,   ///< JavaScript // comment
    JsBlockCmt,  ///< JavaScript /* */ comment
    Css,         ///< CSS code (style body or style attribute)
    CssDqStr,    ///< CSS "..." string
    CssSqStr,    ///< CSS '...' string
    CssCmt,      ///< CSS /* */ comment
};

/// How the current attribute value ends.
enum class Delim : std::uint8_t { None, Double, Single, Space };
/// What an attribute value holds.
enum class AttrKind : std::uint8_t {
    None,
    Plain,
    Url,
    Js,
    Css,
    Html, ///< an HTML document (srcdoc)
};
/// Elements whose content is not ordinary HTML.
enum class Element : std::uint8_t { None, Script, Style, Textarea, Title };
/// The part of a URL reached so far.
enum class UrlPart : std::uint8_t { None, PreQuery, QueryOrFrag, Unknown };
/// Whether a "/" in JavaScript code starts a regular expression or divides.
enum class JsCtx : std::uint8_t { Regexp, DivOp, Unknown };

/// The HTML context at one point of a template's output.
struct Context {
    State Mode = State::Text;
    Delim Delimiter = Delim::None;
    AttrKind Attr = AttrKind::None;
    Element InElement = Element::None;
    UrlPart Url = UrlPart::None;
    JsCtx Js = JsCtx::Regexp;

    auto operator<=>(const Context &) const = default;
    /// A readable form for failure texts, e.g. "{Attr delim=double attr=url}".
    std::string describe() const;
};

/// Moves \p c across the template text \p text and appends to \p out the text as it is
/// written: HTML comments and comments inside script and style bodies are left out, and
/// a "<" that opens no tag, comment or doctype becomes "&lt;". Returns false with
/// \p reason set when the text cannot be followed safely (for instance a "/" that could
/// start a division or a regular expression).
bool advance(Context &c, std::string_view text, std::string &out, std::string &reason);

/// The context in which two branches may continue, or none when they end in different
/// places (a URL or JavaScript position that differs only in kind becomes Unknown; a tag
/// name that one branch may still continue stays TagName).
std::optional<Context> join(const Context &a, const Context &b);

/// What an attribute called \p name holds: on* handlers JavaScript, style CSS, the URL
/// attributes (href, src, action, formaction, ... and names containing src, uri or url)
/// URLs, srcdoc an HTML document, everything else plain text. A "data-" or namespace prefix is
/// looked through.
AttrKind attrKindOf(std::string_view name);

} // namespace qiro::tmpl
