/*
 * Follows literal template text through HTML, JavaScript and CSS, so that the place where the text
 * stops is known as a Context. The advance function takes one piece of text at a time, moves the
 * Context on and copies the text out, leaving out HTML comments and the comments in script and
 * style bodies. Inside an attribute value attrValue does the work; elsewhere the Mode chooses the
 * step. As the Context is carried from one call to the next, a piece may end in the middle of a
 * value or a string. Where branches meet, join merges their contexts or reports that they do not
 * fit.
 */
#include "tmpl/html_context.hpp"

#include "text/ascii.hpp"

#include <array>

namespace qiro::tmpl {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
using text::toLower;

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        c = toLower(c);
    return out;
}

// Only \p s is lower-cased, so \p prefix must be lower case already. \p at must not exceed
// s.size(), or the unsigned subtraction would wrap round and let the loop read past the end.
bool startsWithNoCase(std::string_view s, std::size_t at, std::string_view prefix) {
    if (s.size() - at < prefix.size())
        return false;
    for (std::size_t k = 0; k < prefix.size(); ++k)
        if (toLower(s[at + k]) != prefix[k])
            return false;
    return true;
}

// Position of the end tag "</name" (followed by white space, "/", ">" or the end of the
// text) from \p from on, or npos.
std::size_t findEndTag(std::string_view s, std::size_t from, std::string_view name) {
    for (std::size_t i = s.find("</", from); i != std::string_view::npos; i = s.find("</", i + 1)) {
        if (!startsWithNoCase(s, i + 2, name))
            continue;
        // The byte after the name decides: "</scripts>" does not close a script, because an "s"
        // follows "</script".
        std::size_t after = i + 2 + name.size();
        if (after == s.size() || isSpace(s[after]) || s[after] == '/' || s[after] == '>')
            return i;
    }
    return std::string_view::npos;
}

Element elementOf(std::string_view name) {
    std::string n = lowered(name);
    if (n == "script")
        return Element::Script;
    if (n == "style")
        return Element::Style;
    if (n == "textarea")
        return Element::Textarea;
    if (n == "title")
        return Element::Title;
    return Element::None;
}

std::string_view endTagName(Element e) {
    switch (e) {
    case Element::Script:
        return "script";
    case Element::Style:
        return "style";
    case Element::Textarea:
        return "textarea";
    case Element::Title:
        return "title";
    case Element::None:
        return "";
    }
    return "";
}

// Both tests rely on the order of the State enumerators, so a new script or style state has to be
// placed inside its range.
bool isJsState(State s) { return s >= State::Js && s <= State::JsBlockCmt; }
bool isCssState(State s) { return s >= State::Css && s <= State::CssCmt; }

// Starts a value. A delimiter other than None is what sends advance to attrValue, and the
// attribute's kind selects the language. Js starts as Regexp because a "/" at the start of code
// cannot be a division.
void enterValue(Context &c, Delim d) {
    c.Delimiter = d;
    c.Url = UrlPart::None;
    c.Js = JsCtx::Regexp;
    c.Mode = c.Attr == AttrKind::Js    ? State::Js
              : c.Attr == AttrKind::Css ? State::Css
                                        : State::Attr;
}

// InElement is kept, since the ">" still to come needs it to choose the body's state.
void leaveAttr(Context &c) {
    c.Mode = State::Tag;
    c.Delimiter = Delim::None;
    c.Attr = AttrKind::None;
    c.Url = UrlPart::None;
    c.Js = JsCtx::Regexp;
}

// After one of these bytes a value has ended, so a following "/" divides. Bytes from 0x80 up count
// as identifier letters; the cast is needed where char is signed.
bool isJsIdentOrClose(char c) {
    return isLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' || c == ')' || c == ']' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// One byte of a /* */ comment at s[i]. At its closing "*/" the state goes \p back and
// \p stripped stands for the comment when comments are left out (\p strip).
void blockComment(Context &c, std::string_view s, std::size_t &i, std::string &out, bool strip,
                  State back, std::string_view stripped) {
    if (s[i] == '*' && i + 1 < s.size() && s[i + 1] == '/') {
        c.Mode = back;
        out += strip ? stripped : std::string_view("*/");
        ++i;
        return;
    }
    if (!strip)
        out += s[i];
}

// JavaScript over one segment that lies wholly inside the script body or the attribute
// value. Comments are left out of element bodies (\p strip) but kept in attributes, where
// the value is the author's business.
bool advanceJs(Context &c, std::string_view s, std::string &out, bool strip, std::string &reason) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        char ch = s[i];
        switch (c.Mode) {
        case State::Js:
            if (ch == '"' || ch == '\'' || ch == '`') {
                c.Mode = ch == '"' ? State::JsDqStr : ch == '\'' ? State::JsSqStr : State::JsTmpl;
                out += ch;
                continue;
            }
            if (ch == '/' && i + 1 < s.size() && (s[i + 1] == '/' || s[i + 1] == '*')) {
                c.Mode = s[i + 1] == '/' ? State::JsLineCmt : State::JsBlockCmt;
                if (!strip)
                    out.append(s.substr(i, 2));
                ++i;
                continue;
            }
            if (ch == '/') {
                // join sets Unknown when two branches disagree. A wrong guess would put all that
                // follows in the wrong state.
                if (c.Js == JsCtx::Unknown) {
                    reason = "a \"/\" in JavaScript that could start a division or a regular "
                             "expression";
                    return false;
                }
                // After a division an operand must follow, so the next "/" would start a regular
                // expression.
                c.Mode = c.Js == JsCtx::Regexp ? State::JsRegexp : State::Js;
                c.Js = JsCtx::Regexp;
                out += ch;
                continue;
            }
            out += ch;
            // White space keeps the earlier answer: in "a / b" the "a" sets DivOp, the space
            // leaves it, and the "/" is read as a division.
            if (!isSpace(ch))
                c.Js = isJsIdentOrClose(ch) ? JsCtx::DivOp : JsCtx::Regexp;
            continue;
        case State::JsDqStr:
        case State::JsSqStr:
        case State::JsTmpl:
        case State::JsRegexp: {
            char close = c.Mode == State::JsDqStr   ? '"'
                         : c.Mode == State::JsSqStr ? '\''
                         : c.Mode == State::JsTmpl  ? '`'
                                                     : '/';
            out += ch;
            // The escaped byte is copied along with its backslash, so an escaped quote does not
            // end the string.
            if (ch == '\\' && i + 1 < s.size()) {
                out += s[++i];
                continue;
            }
            if (ch == close) {
                c.Mode = State::Js;
                c.Js = JsCtx::DivOp;
            }
            continue;
        }
        case State::JsLineCmt:
            // The line break stays even when the comment is dropped, because JavaScript can end a
            // statement at it.
            if (ch == '\n' || ch == '\r') {
                c.Mode = State::Js;
                out += ch;
                continue;
            }
            if (!strip)
                out += ch;
            continue;
        case State::JsBlockCmt:
            // A space keeps the tokens on both sides apart, as the comment did.
            blockComment(c, s, i, out, strip, State::Js, " ");
            continue;
        default:
            return true;
        }
    }
    return true;
}

// Works like advanceJs, but a "/" has no second meaning in CSS besides the comment, so it cannot
// fail.
void advanceCss(Context &c, std::string_view s, std::string &out, bool strip) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        char ch = s[i];
        switch (c.Mode) {
        case State::Css:
            if (ch == '/' && i + 1 < s.size() && s[i + 1] == '*') {
                c.Mode = State::CssCmt;
                if (!strip)
                    out += "/*";
                ++i;
                continue;
            }
            if (ch == '"')
                c.Mode = State::CssDqStr;
            else if (ch == '\'')
                c.Mode = State::CssSqStr;
            out += ch;
            continue;
        case State::CssDqStr:
        case State::CssSqStr:
            out += ch;
            if (ch == '\\' && i + 1 < s.size()) {
                out += s[++i];
                continue;
            }
            if (ch == (c.Mode == State::CssDqStr ? '"' : '\''))
                c.Mode = State::Css;
            continue;
        case State::CssCmt:
            blockComment(c, s, i, out, strip, State::Css, "");
            continue;
        default:
            return;
        }
    }
}

// Content of an attribute value, up to its end; returns where the value's text ends.
bool attrValue(Context &c, std::string_view s, std::size_t &i, std::string &out,
               std::string &reason) {
    std::size_t end = c.Delimiter == Delim::Double   ? s.find('"', i)
                      : c.Delimiter == Delim::Single ? s.find('\'', i)
                                                 : s.find_first_of(" \t\n\r\f>", i);
    // The value's end is found before its content is read, as the quote ends the value even inside
    // a script string. Without an end the Delimiter stays set, and the next call goes on in the
    // same value.
    std::string_view seg = s.substr(i, end == std::string_view::npos ? s.npos : end - i);
    if (isJsState(c.Mode)) {
        if (!advanceJs(c, seg, out, false, reason))
            return false;
    } else if (isCssState(c.Mode)) {
        advanceCss(c, seg, out, false);
    } else {
        out += seg;
        // Records how far the URL has come. After href=" it is None, after href="/a it is
        // PreQuery, and after href="/a?x= it is QueryOrFrag, which holds to the end of the value.
        // Leading white space does not count as a start.
        if (c.Attr == AttrKind::Url) {
            if (seg.find_first_of("#?") != std::string_view::npos)
                c.Url = UrlPart::QueryOrFrag;
            else if (c.Url == UrlPart::None &&
                     seg.find_first_not_of(" \t\n\r\f") != std::string_view::npos)
                c.Url = UrlPart::PreQuery;
        }
    }
    if (end == std::string_view::npos) {
        i = s.size();
        return true;
    }
    i = end;
    // A closing quote belongs to the value. The space or ">" that ends an unquoted one is left for
    // tag.
    if (c.Delimiter != Delim::Space)
        out += s[i++];
    leaveAttr(c);
    return true;
}

// Element content up to the next "<" that matters.
void text(Context &c, std::string_view s, std::size_t &i, std::string &out) {
    std::size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) {
        out += s.substr(i);
        i = s.size();
        return;
    }
    out += s.substr(i, lt - i);
    i = lt;
    if (s.compare(i, 4, "<!--") == 0) {
        c.Mode = State::HtmlComment;
        i += 4;
        return;
    }
    // Only the "<" is taken here; the rest of the declaration then passes through as ordinary
    // text.
    if (startsWithNoCase(s, i, "<!doctype")) {
        out += '<';
        ++i;
        return;
    }
    bool endTag = i + 1 < s.size() && s[i + 1] == '/';
    std::size_t nameAt = i + (endTag ? 2 : 1);
    // A "<" that opens no tag is written as text: "a < b" becomes "a &lt; b". This includes a "<"
    // at the end of the piece, so that whatever is printed next cannot turn it into a tag.
    if (nameAt >= s.size() || !isLetter(s[nameAt])) {
        out += "&lt;";
        ++i;
        return;
    }
    std::size_t nameEnd = nameAt;
    while (nameEnd < s.size() && !isSpace(s[nameEnd]) && s[nameEnd] != '/' && s[nameEnd] != '>')
        ++nameEnd;
    out += s.substr(i, nameEnd - i);
    // A name that runs to the end of this text may go on after it ("<scr{{.}}ipt>"), so
    // which element it opens is not known yet.
    c.Mode = nameEnd == s.size() ? State::TagName : State::Tag;
    // An end tag gives None, so its ">" leads back to Text and not into a body.
    c.InElement = endTag ? Element::None : elementOf(s.substr(nameAt, nameEnd - nameAt));
    i = nameEnd;
}

bool tag(Context &c, std::string_view s, std::size_t &i, std::string &out) {
    char ch = s[i];
    if (isSpace(ch) || ch == '/') {
        out += ch;
        ++i;
        return true;
    }
    if (ch == '>') {
        out += ch;
        ++i;
        switch (c.InElement) {
        case Element::Script:
            c.Mode = State::Js;
            c.Js = JsCtx::Regexp;
            break;
        case Element::Style:
            c.Mode = State::Css;
            break;
        case Element::Textarea:
        case Element::Title:
            c.Mode = State::RCData;
            break;
        case Element::None:
            c.Mode = State::Text;
            break;
        }
        return true;
    }
    // If the byte here is "=", the name is empty and nothing is consumed. The step still makes
    // progress, because AfterName takes the "=" next.
    std::size_t end = i;
    while (end < s.size() && !isSpace(s[end]) && s[end] != '>' && s[end] != '=' && s[end] != '/')
        ++end;
    std::string_view name = s.substr(i, end - i);
    out += name;
    i = end;
    if (end == s.size()) {
        // The name may go on after this text; what it holds is not known yet.
        c.Mode = State::AttrName;
        c.Attr = AttrKind::None;
        return true;
    }
    c.Attr = attrKindOf(name);
    c.Mode = State::AfterName;
    return true;
}

} // namespace

// Classifies a name after dropping a namespace prefix and then "data-", so "xlink:href" and
// "data-href" are both judged as "href". Names starting with "on" count as script even when no
// such event exists.
AttrKind attrKindOf(std::string_view raw) {
    std::string name = lowered(raw);
    if (auto colon = name.find(':'); colon != std::string::npos) {
        if (name.compare(0, colon, "xmlns") == 0)
            return AttrKind::Url;
        name.erase(0, colon + 1);
    }
    if (name.compare(0, 5, "data-") == 0)
        name.erase(0, 5);
    if (name.compare(0, 2, "on") == 0)
        return AttrKind::Js;
    if (name == "style")
        return AttrKind::Css;
    // Has to come before the search for "src" below, which would make it a URL.
    if (name == "srcdoc")
        return AttrKind::Html;
    static const std::array<std::string_view, 16> urls = {
        "action", "archive", "background", "cite",     "classid", "codebase", "data", "formaction",
        "href",   "icon",    "longdesc",   "manifest", "poster",  "profile",  "src",  "usemap"};
    for (auto u : urls)
        if (name == u)
            return AttrKind::Url;
    // Catches names outside the list, such as "data-image-url".
    if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
        name.find("url") != std::string::npos)
        return AttrKind::Url;
    return AttrKind::Plain;
}

// Each pass consumes input or changes the state so that the next pass does. On a false return \p
// out and \p c hold what was done up to the failure.
bool advance(Context &c, std::string_view s, std::string &out, std::string &reason) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Must come before the switch: in an onclick value the Mode is Js too, and the default
        // case would look for an end tag there.
        if (c.Delimiter != Delim::None) {
            if (!attrValue(c, s, i, out, reason))
                return false;
            continue;
        }
        switch (c.Mode) {
        case State::Text:
            text(c, s, i, out);
            break;
        case State::Tag:
            tag(c, s, i, out);
            break;
        case State::TagName:
            // The name was open when the last piece ended, or in one of two joined branches. A
            // byte that ends a name shows it was complete; any other would change which element it
            // is.
            if (!isSpace(s[i]) && s[i] != '/' && s[i] != '>') {
                reason = "a tag name split by a template action or section";
                return false;
            }
            c.Mode = State::Tag;
            break;
        case State::AttrName:
            // tag leaves the kind None when a name runs to the end of the text, so None here means
            // the name was cut.
            if (c.Attr == AttrKind::None) {
                reason = "an attribute name split by a template action";
                return false;
            }
            if (!isSpace(s[i]) && s[i] != '=' && s[i] != '>' && s[i] != '/') {
                reason = "text that continues an attribute name printed by an action";
                return false;
            }
            c.Mode = State::AfterName;
            break;
        case State::AfterName:
            if (isSpace(s[i])) {
                out += s[i++];
            } else if (s[i] == '=') {
                out += s[i++];
                c.Mode = State::BeforeValue;
            } else {
                // An attribute without a value. In "<input disabled name=x>" the "n" is not
                // consumed, and tag reads it as the start of the next name.
                c.Mode = State::Tag;
                c.Attr = AttrKind::None;
            }
            break;
        case State::BeforeValue:
            if (isSpace(s[i])) {
                out += s[i++];
            } else if (s[i] == '"' || s[i] == '\'') {
                enterValue(c, s[i] == '"' ? Delim::Double : Delim::Single);
                out += s[i++];
            } else if (s[i] == '>') {
                // An empty value as in "<a href=>"; the ">" is left for tag.
                leaveAttr(c);
            } else {
                enterValue(c, Delim::Space);
            }
            break;
        case State::HtmlComment: {
            std::size_t end = s.find("-->", i);
            if (end == std::string_view::npos) {
                i = s.size();
                break;
            }
            i = end + 3;
            c.Mode = State::Text;
            break;
        }
        case State::RCData: {
            std::size_t end = findEndTag(s, i, endTagName(c.InElement));
            std::string_view seg = s.substr(i, end == s.npos ? s.npos : end - i);
            // Browsers decode "&lt;" in these elements, so the text looks the same, and no "<" is
            // left that later output could complete to an end tag.
            for (char ch : seg) {
                if (ch == '<')
                    out += "&lt;";
                else
                    out += ch;
            }
            i = end == s.npos ? s.size() : end;
            if (end != s.npos) {
                c.Mode = State::Text;
                c.InElement = Element::None;
            }
            break;
        }
        default: {
            // Script and style bodies: the end tag closes them wherever it stands.
            std::size_t end = findEndTag(s, i, endTagName(c.InElement));
            std::string_view seg = s.substr(i, end == s.npos ? s.npos : end - i);
            if (isJsState(c.Mode)) {
                if (!advanceJs(c, seg, out, true, reason))
                    return false;
            } else {
                advanceCss(c, seg, out, true);
            }
            i = end == s.npos ? s.size() : end;
            if (end != s.npos) {
                // Also drops a string or comment still open in the body. The "</" is not consumed
                // and is read as an ordinary tag next.
                c = Context{};
            }
            break;
        }
        }
    }
    return true;
}

// Merges the contexts in which two branches end. Each attempt copies b, takes one field from a and
// compares, so equality proves that the two differ in that field alone. More than one difference
// gives nullopt.
std::optional<Context> join(const Context &a, const Context &b) {
    if (a == b)
        return a;
    Context x = b;
    x.Mode = a.Mode;
    if (x == a && (a.Mode == State::Tag || a.Mode == State::TagName) &&
        (b.Mode == State::Tag || b.Mode == State::TagName)) {
        // TagName is the stricter of the two: it refuses text that would continue the name.
        x.Mode = State::TagName;
        return x;
    }
    x = b;
    x.Url = a.Url;
    if (x == a && a.Mode == State::Attr && a.Attr == AttrKind::Url) {
        // For example, one branch ended in "/a" and the other in "/a?x=".
        x.Url = UrlPart::Unknown;
        return x;
    }
    x = b;
    x.Js = a.Js;
    if (x == a && a.Mode == State::Js) {
        // One branch may end in "x" and the other in "+". This matters only if a "/" comes next;
        // most other bytes settle Js again in advanceJs.
        x.Js = JsCtx::Unknown;
        return x;
    }
    return std::nullopt;
}

std::string Context::describe() const {
    // The tables are indexed by enumerator value, so their order must follow the enums. Fields in
    // their initial state are left out: an open href="/a gives "{Attr delim=double attr=url
    // url=pre-query}".
    static const char *states[] = {"Text",        "Tag",     "TagName",  "AttrName",    "AfterName",
                                   "BeforeValue", "Attr",    "RCData",   "HtmlComment", "Js",
                                   "JsDqStr",     "JsSqStr", "JsRegexp", "JsTmpl",      "JsLineCmt",
                                   "JsBlockCmt",  "Css",     "CssDqStr", "CssSqStr",    "CssCmt"};
    static const char *delims[] = {"", "double", "single", "space"};
    static const char *attrs[] = {"", "plain", "url", "js", "css", "html"};
    static const char *elements[] = {"", "script", "style", "textarea", "title"};
    static const char *urls[] = {"", "pre-query", "query-or-fragment", "unknown"};
    std::string out = "{";
    out += states[static_cast<int>(Mode)];
    if (Delimiter != Delim::None)
        out += std::string(" delim=") + delims[static_cast<int>(Delimiter)];
    if (Attr != AttrKind::None)
        out += std::string(" attr=") + attrs[static_cast<int>(Attr)];
    if (InElement != Element::None)
        out += std::string(" element=") + elements[static_cast<int>(InElement)];
    if (Url != UrlPart::None)
        out += std::string(" url=") + urls[static_cast<int>(Url)];
    if (Js == JsCtx::DivOp)
        out += " js=div";
    if (Js == JsCtx::Unknown)
        out += " js=unknown";
    out += "}";
    return out;
}

} // namespace qiro::tmpl
