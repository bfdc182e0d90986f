/*
 * Renders small templates and compares the whole output, to pin how a value is escaped for the
 * spot where it lands: element text, attributes, URLs, scripts, styles or comments. Escaping is
 * worked out when a template is executed, so one that has no safe escaping passes parse and fails
 * in execute. The literal text between actions is rewritten too, which the last test covers with
 * templates that contain no action.
 */
#include "tmpl/escape.hpp"

#include "tmpl/template_set.hpp"

#include <gtest/gtest.h>

namespace qiro::tmpl {
namespace {

// Failures come back as text with a PARSE or FAIL prefix, so that an unexpected one shows up in
// the comparison with its reason. A fresh set per call lets the name t be used again.
std::string render(const std::string &text, const Value &data) {
    TemplateSet set;
    if (Error e = set.parse("t", text))
        return "PARSE: " + e.Text;
    std::string out;
    if (Error e = set.execute(out, "t", data))
        return "FAIL: " + e.Text;
    return out;
}

// Hostile input: both quotes, a closing script tag, a plus, an ampersand, NUL, a bad byte.
const std::string Hostile = std::string("a\"b'c</script>&+") + '\0' + "\xff";

TEST(Escaping, ElementTextAndQuotedPlainAttributesUseTheTable) {
    std::string expected = "a&#34;b&#39;c&lt;/script&gt;&amp;&#43;\xEF\xBF\xBD\xff";
    EXPECT_EQ(render("<p>{{.}}</p>", Value(Hostile)), "<p>" + expected + "</p>");
    EXPECT_EQ(render("<title>{{.}}</title>", Value(Hostile)), "<title>" + expected + "</title>");
    EXPECT_EQ(render("<input value=\"{{.}}\">", Value(Hostile)),
              "<input value=\"" + expected + "\">");
    EXPECT_EQ(render("<input value='{{.}}'>", Value(Hostile)), "<input value='" + expected + "'>");
    EXPECT_EQ(render("{{.}}", Value("You're banned.")), "You&#39;re banned.");
}

TEST(Escaping, EachPlaceHasItsOwnRules) {
    struct Case {
        const char *Name;
        std::string Text;
        Value Data;
        std::string Expected;
    };
    // ZgotmplZ stands in for a refused value. It also fills an empty unquoted attribute, where
    // "value= x" would otherwise make x the value. A whole URL keeps its ? and =, while a value
    // placed in the query has & and = encoded. Nested places stack escapers, inner first: in
    // onclick, x"y becomes a JSON string whose quotes then turn into &#34;, and in srcdoc <
    // becomes &lt; and then &amp;lt;. The spaces around 42 keep a number from merging with a
    // neighbouring token.
    Case cases[] = {
        {"unquoted attribute", "<input value={{.}}>", Value("a b=c\"d>"),
         "<input value=a&#32;b&#61;c&#34;d&gt;>"},
        {"empty unquoted attribute", "<input value={{.}} x>", Value(""),
         "<input value=ZgotmplZ x>"},
        {"javascript: URL filtered", "<a href=\"{{.}}\">", Value("JavaScript:alert(1)"),
         "<a href=\"#ZgotmplZ\">"},
        {"safe URL normalized", "<a href=\"{{.}}\">", Value("https://x.test/a b?q=\"1\""),
         "<a href=\"https://x.test/a%20b?q=%221%22\">"},
        {"relative URL with colon later", "<a href=\"{{.}}\">", Value("/p?a=b:c"),
         "<a href=\"/p?a=b:c\">"},
        {"URL query part", "<a href=\"/s?q={{.}}\">", Value("a&b=c d"),
         "<a href=\"/s?q=a%26b%3Dc%20d\">"},
        {"URL path after text", "<img src=\"/img/{{.}}\">", Value("x\"y"),
         "<img src=\"/img/x%22y\">"},
        {"script value is a JSON literal", "<script>var x = {{.}};</script>", Value(Hostile),
         "<script>var x = \"a\\\"b'c\\u003c/script\\u003e\\u0026+\\u0000\\ufffd\";"
         "</script>"},
        {"script integer padded", "<script>f({{.}})</script>", Value(42),
         "<script>f( 42 )</script>"},
        {"script map", "<script>var m = {{.}}</script>",
         Value(Map{{"b", Value(List{})}, {"a", Value(true)}}),
         "<script>var m = {\"a\":true,\"b\":[]}</script>"},
        {"JS string", "<script>var s = '{{.}}';</script>", Value(Hostile),
         "<script>var s = 'a\\\"b\\'c\\u003c\\/script\\u003e\\u0026+\\u0000\\ufffd';</script>"},
        {"JS string line terminators", "<script>s=\"{{.}}\"</script>",
         Value("1\n2\r3\xE2\x80\xA8"
               "4\\"),
         "<script>s=\"1\\n2\\r3\\u20284\\\\\"</script>"},
        {"event handler value", "<button onclick=\"f({{.}})\">", Value("x\"y"),
         "<button onclick=\"f(&#34;x\\&#34;y&#34;)\">"},
        {"JS regexp", "<script>var r = /{{.}}/;</script>", Value("a.b/"),
         "<script>var r = /a\\.b\\//;</script>"},
        {"CSS safe value", "<p style=\"color: {{.}}\">", Value("#fff"),
         "<p style=\"color: #fff\">"},
        {"CSS expression refused", "<p style=\"width: {{.}}\">", Value("expression(alert(1))"),
         "<p style=\"width: ZgotmplZ\">"},
        {"CSS word expression refused", "<style>p { x: {{.}} }</style>", Value("Ex-pression"),
         "<style>p { x: ZgotmplZ }</style>"},
        {"CSS string", "<style>p { content: \"{{.}}\" }</style>", Value("a\"</style>"),
         "<style>p { content: \"a\\22 \\3c \\2f style\\3e \" }</style>"},
        {"srcdoc holds a document: escaped twice", "<iframe srcdoc=\"{{.}}\">",
         Value("<script>x</script>"),
         "<iframe srcdoc=\"&amp;lt;script&amp;gt;x&amp;lt;/script&amp;gt;\">"},
        {"attributes in a section after the tag name", "<a{{if .}} class=\"y\"{{end}}>z",
         Value(true), "<a class=\"y\">z"},
        {"attribute name", "<input {{.}}=\"1\">", Value("Checked"), "<input checked=\"1\">"},
        {"event handler name refused", "<input {{.}}=\"1\">", Value("onclick"),
         "<input ZgotmplZ=\"1\">"},
        {"inside HTML comment", "a<!-- {{.}} -->b", Value("secret"), "ab"},
        {"inside JS comment", "<script>// {{.}}\nx()</script>", Value("secret"),
         "<script>\nx()</script>"},
        {"trusted HTML in text", "<div>{{.}}</div>", Value(TrustedHtml{"<b>x</b>"}),
         "<div><b>x</b></div>"},
        {"trusted HTML in attribute escaped", "<a title=\"{{.}}\">", Value(TrustedHtml{"<b>"}),
         "<a title=\"&lt;b&gt;\">"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(render(c.Text, c.Data), c.Expected) << c.Name;
}

TEST(Escaping, PlacesWithoutSafeEscapingFail) {
    struct Case {
        const char *Name;
        std::string Text;
    };
    // In the first case one branch ends inside a quoted URL and the absent else ends in plain
    // text, so the x that follows has no single context. The range body fails likewise: a second
    // pass would begin inside the tag that the first left open.
    Case cases[] = {
        {"branches differ", "{{if .}}<a href=\"{{end}}x"},
        {"JS template literal", "<script>`{{.}}`</script>"},
        {"middle of attribute name", "<a hr{{.}}ef=\"x\">"},
        {"middle of tag name", "<scr{{.}}ipt>"},
        {"tag name continued after a section", "<scr{{if .}}{{end}}ipt>"},
        {"ends inside a tag", "<a href=\"x"},
        {"range body changes context", "{{range .}}<b {{end}}"},
    };
    for (const auto &c : cases) {
        TemplateSet set;
        ASSERT_FALSE(set.parse("t", c.Text)) << c.Name;
        std::string out;
        // A list with one item is true for if and gives range a pass, so one value suits the whole
        // table.
        Error e = set.execute(out, "t", Value(List{Value(1)}));
        EXPECT_EQ(e.Code, make_error_code(Errc::Unescapable)) << c.Name << ": " << e.Text;
        EXPECT_NE(e.Text.find("cannot escape safely"), std::string::npos) << e.Text;
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(e.Text.rfind("template: t", 0), 0u) << e.Text;
    }
}

TEST(Escaping, TextTransformations) {
    struct Case {
        std::string Text;
        std::string Expected;
    };
    // A stray < is escaped, but the doctype and real tags stay. In scripts a line comment goes
    // while its line end stays, since automatic semicolons can depend on it, and a block comment
    // leaves one space so that tokens on both sides stay apart. The style comment leaves nothing.
    // Comment marks inside a string or an event handler attribute are left alone.
    Case cases[] = {
        {"a<!-- gone -->b", "ab"},
        {"<!DOCTYPE html><p>x</p>", "<!DOCTYPE html><p>x</p>"},
        {"1 < 2 and a<3", "1 &lt; 2 and a&lt;3"},
        {"</ x <! y", "&lt;/ x &lt;! y"},
        {"<script>a(); // c\n/* block */b()</script>", "<script>a(); \n b()</script>"},
        {"<style>/* c */p{}</style>", "<style>p{}</style>"},
        {"<script>var s = '// not a comment';</script>",
         "<script>var s = '// not a comment';</script>"},
        {"<a onclick=\"a() // kept\">x</a>", "<a onclick=\"a() // kept\">x</a>"},
        {"<textarea><b></textarea>", "<textarea>&lt;b></textarea>"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(render(c.Text, Value()), c.Expected) << c.Text;
}

} // namespace
} // namespace qiro::tmpl
