// The template engine: lexing and parsing any text, then preparing the escaping and
// rendering what parsed with a fixed data value. Failures must come back as errors
// with a position, never as a crash; and markup in the data never comes out unescaped,
// in whatever context the template prints it.

#include "tmpl/lexer.hpp"
#include "tmpl/template_set.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using namespace qiro::tmpl;

void check(bool ok, const char *what) {
    if (ok)
        return;
    std::fprintf(stderr, "template fuzz: %s\n", what);
    std::abort();
}

// Data shaped like the service's pages: a map, a record, a list, a none reference, markup.
const Value &pageData() {
    static const Value data = [] {
        Record last{"LastLogin",
                    {{"Login", Value("alice")},
                     {"IP", Value("<xss>192.0.2.1</xss>")},
                     {"CreatedAt", Value::time(std::chrono::system_clock::time_point(
                                       std::chrono::seconds(1700000000)))}}};
        Record user{
            "User",
            {{"ID", Value(std::int64_t{1})},
             {"Login", Value("a\"l'i<xss>e&javascript:")},
             {"LastLogin", Value::ref(std::make_shared<const Value>(Value(std::move(last))))},
             {"None", Value::ref(nullptr)}}};
        return Value(Map{{"Flash", Value("You're <xss onload='x'>banned</xss>")},
                         {"User", Value(std::move(user))},
                         {"List", Value(List{Value("<xss>"), Value(std::int64_t{2}), Value(true)})},
                         {"Html", Value(TrustedHtml{"<em>trusted</em>"})}});
    }();
    return data;
}

// Where "xss" stands in \p s in any letter case, from \p from on; npos when nowhere.
std::size_t findMarkerWord(std::string_view s, std::size_t from = 0) {
    for (std::size_t i = from; i + 3 <= s.size(); ++i)
        if ((s[i] | 0x20) == 'x' && (s[i + 1] | 0x20) == 's' && (s[i + 2] | 0x20) == 's')
            return i;
    return std::string_view::npos;
}

// Whether \p s holds "<xss" or "</xss" in any letter case: the data's markup, unescaped.
bool containsMarker(std::string_view s) {
    for (std::size_t i = 0; (i = findMarkerWord(s, i)) != std::string_view::npos; ++i)
        if ((i > 0 && s[i - 1] == '<') || (i > 1 && s[i - 1] == '/' && s[i - 2] == '<'))
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    std::vector<Token> tokens = lex(text);
    check(!tokens.empty() &&
              (tokens.back().Kind == TokenKind::Eof || tokens.back().Kind == TokenKind::Error),
          "the tokens do not end with Eof or Error");

    TemplateSet set;
    set.declareFunction("yield");
    set.declareFunction("current");
    if (Error e = set.parse("page", text)) {
        check(e.Code == Errc::Parse && !e.Text.empty(), "a parse failure of another kind");
        return 0;
    }
    set.prepare();
    std::string out;
    Binding current{"current", [](std::span<const Value>, Value &result, std::string &) {
                        result = Value("page");
                        return true;
                    }};
    if (Error e = set.execute(out, "page", pageData(), {&current, 1}))
        check(!e.Text.empty(), "a render failure without text");
    // The data's markup comes out escaped; only the template's own text may hold it.
    if (findMarkerWord(text) == std::string_view::npos)
        check(!containsMarker(out), "markup from the data came out unescaped");
    return 0;
}
