/*
 * Covers the template set from parsing to rendering, together with loading templates from a
 * directory and printing times. Function names are declared before parsing and bound to code at
 * execute, so one set can serve renders with different bindings. Failures are returned as an Error
 * that tests true, with a code for its kind and a text that gives name, line and column when the
 * fault has a place in a template. The directory tests work in a temporary tree, and the last test
 * changes the process's time zone.
 */
#include "tmpl/template_set.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>

namespace qiro::tmpl {
namespace {

// Parses \p text as template "t" and renders it with \p data; the failure text or output.
std::string render(const std::string &text, const Value &data = Value(),
                   std::span<const Binding> bindings = {}) {
    TemplateSet set;
    // An undeclared name already fails in parse, so both are declared here to let the cases reach
    // execute, where a missing binding is reported.
    set.declareFunction("yield");
    set.declareFunction("current");
    if (Error e = set.parse("t", text))
        return "PARSE: " + e.Text;
    std::string out;
    if (Error e = set.execute(out, "t", data, bindings))
        return "FAIL: " + e.Text;
    return out;
}

Value user(Value lastLogin) {
    return Value(Record{"User",
                        {{"ID", Value(7)},
                         {"Login", Value("alice")},
                         {"PasswordHash", Value("ab")},
                         {"Salt", Value("s")},
                         {"LastLogin", std::move(lastLogin)}}});
}

struct Case {
    const char *Name;
    std::string Text;
    std::string Expected;
};

TEST(TemplateLanguage, ActionsAndControlFlow) {
    Map data{{"Flash", Value("hi")},
             {"Empty", Value("")},
             {"E", Value(List{})},
             {"N", Value(3)},
             {"L", Value(List{Value("a"), Value("b")})},
             {"M", Value(Map{{"z", Value(1)}, {"a", Value(2)}})}};
    // Trim marks eat the white space on their side, so the text around .Flash closes up to ahib.
    // Maps are walked in key order: M is built with z first but prints a2z1. or hands back the
    // value that decided it, here hi and not true, and eq with several arguments is true when the
    // first equals one of the others. block both defines a template and runs it on the spot.
    Case cases[] = {
        {"field", "<p>{{.Flash}}</p>", "<p>hi</p>"},
        {"missing key prints nothing", "[{{.Nope}}]", "[]"},
        {"trim both sides", "a  {{- .Flash -}}  b", "ahib"},
        {"comment dropped", "a{{/* note */}}b {{- /* x */ -}} c", "abc"},
        {"if else if else", "{{if .Empty}}1{{else if .N}}2{{else}}3{{end}}", "2"},
        {"empty text is false", "{{if .Empty}}yes{{else}}no{{end}}", "no"},
        {"with rebinds dot", "{{with .Flash}}[{{.}}]{{end}}", "[hi]"},
        {"with else", "{{with .Empty}}x{{else}}none{{end}}", "none"},
        {"range list with vars", "{{range $i, $v := .L}}{{$i}}={{$v}};{{end}}", "0=a;1=b;"},
        {"range map in key order", "{{range $k, $v := .M}}{{$k}}{{$v}}{{end}}", "a2z1"},
        {"range else", "{{range .E}}x{{else}}empty{{end}}", "empty"},
        {"builtins", "{{if and (eq .N 3) (not .Empty) (lt 1 2)}}ok{{end}}", "ok"},
        {"or returns first true", "{{or .Empty .Flash}}", "hi"},
        {"eq with several", "{{eq .Flash \"x\" \"hi\"}}", "true"},
        {"len and index", "{{len .L}}{{index .L 1}}{{index .M \"z\"}}", "2b1"},
        {"pipeline", "{{.Flash | eq \"hi\"}}", "true"},
        {"variables", "{{$x := .N}}{{$x = 5}}{{$x}}", "5"},
        {"define and template", "{{define \"p\"}}<b>{{.}}</b>{{end}}{{template \"p\" .Flash}}",
         "<b>hi</b>"},
        {"block", "{{block \"b\" .N}}[{{.}}]{{end}}", "[3]"},
        {"integers and bools", "{{.N}} {{true}} {{-4}}", "3 true -4"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(render(c.Text, Value(data)), c.Expected) << c.Name;
}

// A none reference is false in if and prints as nil in angle brackets, which escaping turns into
// &lt;nil&gt;. A record is true even with no fields, unlike an empty text.
TEST(TemplateLanguage, RecordsReferencesAndNone) {
    auto last = std::make_shared<const Value>(
        Record{"LastLogin", {{"Login", Value("alice")}, {"IP", Value("10.0.0.1")}}});
    EXPECT_EQ(render("{{.Login}} {{.LastLogin.IP}}", user(Value::ref(last))), "alice 10.0.0.1");
    EXPECT_EQ(
        render("{{if .LastLogin}}{{.LastLogin.IP}}{{else}}first{{end}}", user(Value::ref(nullptr))),
        "first");
    EXPECT_EQ(render("[{{.LastLogin}}]", user(Value::ref(nullptr))), "[&lt;nil&gt;]");
    EXPECT_EQ(render("{{if .}}record is true{{end}}", Value(Record{"Empty", {}})),
              "record is true");
}

TEST(TemplateLanguage, RenderFailuresNameTheTemplateAndPlace) {
    struct Fail {
        const char *Name;
        std::string Text;
        Value Data;
        std::string Expected;
    };
    // Columns count from 1 and point at the failing part: after two spaces and two braces,
    // .LastLogin stands at 2:5. For faults of a whole action, such as an unclosed if or a missing
    // called template, the place is its opening braces, hence 1:1. An unknown function is found in
    // parse, an unbound one in execute.
    Fail cases[] = {
        {"field through none", "line\n  {{.LastLogin.IP}}", user(Value::ref(nullptr)),
         "FAIL: template: t:2:5: at <.LastLogin.IP>: can't select field \"IP\" through a none "
         "reference"},
        {"unknown record field", "{{.Nope}}", user(Value()),
         "FAIL: template: t:1:3: at <.Nope>: record User has no field \"Nope\""},
        {"missing called template", "{{template \"gone\"}}", Value(),
         "FAIL: template: t:1:1: no template named \"gone\" for {{template}}"},
        {"unbound function", "{{yield}}", Value(),
         "FAIL: template: t:1:3: at <yield>: function \"yield\" is not bound in this render"},
        {"unknown function", "{{nope}}", Value(),
         "PARSE: template: t:1:3: function \"nope\" not defined"},
        {"unclosed if", "{{if .}}x", Value(), "PARSE: template: t:1:1: missing {{end}} for if"},
        {"unclosed action", "a {{.X", Value(), "PARSE: template: t:1:3: unclosed action"},
        {"datetime of text", "{{datetime .}}", Value("2014"),
         "FAIL: template: t:1:3: at <datetime .>: datetime of a text value"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(render(c.Text, c.Data), c.Expected) << c.Name;
}

TEST(TemplateSet, DuplicateDefinitionFailsEmptyOneDoesNot) {
    TemplateSet set;
    ASSERT_FALSE(set.parse("a", "{{define \"x\"}}one{{end}}"));
    // A body of white space counts as empty, so this repeat is accepted.
    EXPECT_FALSE(set.parse("b", "{{define \"x\"}}  \n{{end}}")) << "empty body never replaces";
    Error e = set.parse("c", "\n{{define \"x\"}}two{{end}}");
    EXPECT_EQ(e.Code, make_error_code(Errc::Parse));
    EXPECT_EQ(e.Text, "template: c:2:1: multiple definition of template \"x\"");
    TemplateSet one;
    EXPECT_TRUE(one.parse("t", "{{define \"y\"}}1{{end}}{{define \"y\"}}2{{end}}"));
}

TEST(TemplateSet, MissingTemplateIsItsOwnKind) {
    TemplateSet set;
    std::string out;
    // The caller asks for this name directly, so there is no place to report; a missing template
    // named inside {{template}} is reported with line and column.
    Error e = set.execute(out, "index", Value());
    EXPECT_EQ(e.Code, make_error_code(Errc::MissingTemplate));
    EXPECT_EQ(e.Text, "template: no template named \"index\"");
}

TEST(TemplateSet, BindingsBelongToOneRender) {
    TemplateSet set;
    set.declareFunction("current");
    ASSERT_FALSE(set.parse("t", "{{current}}"));
    // The lambda holds its own copy of v, since bind's parameter is gone by the time execute calls
    // it.
    auto bind = [](std::string v) {
        return Binding{"current", [v](std::span<const Value>, Value &r, std::string &) {
                           r = Value(v);
                           return true;
                       }};
    };
    // Both renders use the same set and function name, so a binding kept in the set after the
    // first would show as index in outB.
    Binding a[] = {bind("index")};
    Binding b[] = {bind("mypage")};
    std::string outA, outB;
    EXPECT_FALSE(set.execute(outA, "t", Value(), a));
    EXPECT_FALSE(set.execute(outB, "t", Value(), b));
    EXPECT_EQ(outA, "index");
    EXPECT_EQ(outB, "mypage");
}

// One set serves every connection thread: the first executions, which prepare the
// escaping, and all later ones may run at once, each with its own data and bindings.
TEST(TemplateSet, ConcurrentExecutionsOfOneSet) {
    TemplateSet set;
    set.declareFunction("current");
    // The list's first item lands in an attribute, in text and in a URL query, so the threads
    // share several escapers: a& must come out as a&amp; in the row and as a%26 in the link.
    ASSERT_FALSE(set.parse("page", "{{define \"row\"}}<li title=\"{{.}}\">{{.}}</li>{{end}}"
                                   "<h1>{{current}}</h1><ul>{{range .}}{{template \"row\" .}}"
                                   "{{end}}</ul><a href=\"/u?n={{index . 0}}\">x</a>"));
    constexpr int threads = 8;
    constexpr int perThread = 50;
    // Holds the workers until the last has arrived; without it the early threads could be done
    // before the late ones start, and the first executions might not overlap.
    std::latch go(threads);
    std::vector<std::thread> workers;
    // Each thread writes its own element, so no lock is needed, and the counts are read after the
    // joins. A vector<bool> would not do, as it packs neighbouring flags into shared memory.
    std::vector<int> wrong(threads, 0);
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::string name = "p<" + std::to_string(t) + ">";
            Binding current[] = {{"current", [&](std::span<const Value>, Value &r, std::string &) {
                                      r = Value(name);
                                      return true;
                                  }}};
            go.arrive_and_wait();
            for (int i = 0; i < perThread; ++i) {
                std::string a = "a&" + std::to_string(i), b = "b\"" + std::to_string(t);
                std::string out;
                Error e = set.execute(out, "page", Value(List{Value(a), Value(b)}), current);
                std::string expected = "<h1>p&lt;" + std::to_string(t) + "&gt;</h1><ul>" +
                                       "<li title=\"" + "a&amp;" + std::to_string(i) + "\">a&amp;" +
                                       std::to_string(i) + "</li><li title=\"b&#34;" +
                                       std::to_string(t) + "\">b&#34;" + std::to_string(t) +
                                       "</li></ul><a href=\"/u?n=a%26" + std::to_string(i) +
                                       "\">x</a>";
                if (e || out != expected) {
                    ++wrong[t];
                    if (wrong[t] == 1)
                        ADD_FAILURE() << (e ? e.Text : out) << "\nexpected " << expected;
                }
            }
        });
    }
    for (auto &w : workers)
        w.join();
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// Gives each test an empty directory tree of its own, removed afterwards.
class LoadDirectory : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name keep parallel runs apart; remove_all then clears what an
        // earlier process with the same id may have left.
        root_ = std::filesystem::temp_directory_path() /
                ("qiro-tmpl-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    void write(const std::string &rel, const std::string &text) {
        auto p = root_ / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    std::filesystem::path root_;
};

TEST_F(LoadDirectory, LoadsByExactExtensionAndRelativeName) {
    write("t/layout.tmpl", "L");
    write("t/layout.TMPL", "upper");
    write("t/index.html.tmpl", "html");
    write("t/admin/list.tmpl", "list");
    write("t/old.pages/page.tmpl", "old");
    write("t/parts/defs.tmpl", "{{define \"shared\"}}S{{end}}");
    write("outside.tmpl", "via link");
    std::filesystem::create_symlink(root_ / "outside.tmpl", root_ / "t/linked.tmpl");
    TemplateSet set;
    ASSERT_FALSE(loadDirectory(set, (root_ / "t").string(), {".tmpl"}));
    EXPECT_EQ(set.names(),
              (std::vector<std::string>{"admin/list", "layout", "linked", "parts/defs", "shared"}));
    std::string out;
    EXPECT_FALSE(set.execute(out, "linked", Value()));
    EXPECT_EQ(out, "via link");
}

// A link to a directory isn't followed when it is the root given, although linked files inside a
// root are loaded. Neither case here counts as an error.
TEST_F(LoadDirectory, SymlinkedOrMissingDirectoryGivesEmptySet) {
    write("real/layout.tmpl", "L");
    std::filesystem::create_directory_symlink(root_ / "real", root_ / "templates");
    TemplateSet linked;
    EXPECT_FALSE(loadDirectory(linked, (root_ / "templates").string(), {".tmpl"}));
    EXPECT_TRUE(linked.names().empty());
    TemplateSet missing;
    EXPECT_FALSE(loadDirectory(missing, (root_ / "nowhere").string(), {".tmpl"}));
    EXPECT_TRUE(missing.names().empty());
}

// A directory that is there but cannot be listed fails the load, naming it: here every
// descriptor is taken, as under a reached limit of open files (root passes permissions).
TEST_F(LoadDirectory, DirectoryThatCannotBeListedIsAReadFailure) {
    write("t/layout.tmpl", "L");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free descriptor, so the numbers below it are taken. With the soft
    // limit set to that number, say 3 when 0 to 2 are open, the next open fails.
    int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    TemplateSet set;
    Error e = loadDirectory(set, (root_ / "t").string(), {".tmpl"});
    // Restored before the results are checked, so that a failing check doesn't run without free
    // descriptors. Raising the soft limit again needs no privilege, as the hard limit was left
    // alone.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(e.Code, make_error_code(Errc::Read));
    EXPECT_EQ(e.Text, "template: cannot read directory " + (root_ / "t").string() +
                          ": Too many open files");
    EXPECT_TRUE(set.names().empty());
}

TEST_F(LoadDirectory, ParseAndDuplicateFailuresEndLoading) {
    write("t/a.tmpl", "{{define \"x\"}}1{{end}}");
    write("t/b.tmpl", "{{define \"x\"}}2{{end}}");
    TemplateSet dup;
    Error e = loadDirectory(dup, (root_ / "t").string(), {".tmpl"});
    EXPECT_EQ(e.Code, make_error_code(Errc::Parse));
    // The error names b, so a must have been loaded first: the message depends on files being
    // taken in name order.
    EXPECT_EQ(e.Text, "template: b:1:1: multiple definition of template \"x\"");
    write("u/bad.tmpl", "ok\n{{if}}");
    TemplateSet bad;
    e = loadDirectory(bad, (root_ / "u").string(), {".tmpl"});
    // Column 5 is where the closing braces stand, the point at which if still lacks its value.
    EXPECT_EQ(e.Text, "template: bad:2:5: missing value for if");
}

// Trailing zeros of the fraction are removed: 250 ms prints as .25, while 1 ns needs nine digits.
// datetime cuts the fraction off without rounding, so 999 ms more still reads 13:05:00.
TEST(TimePrinting, LocalZoneWithFractionOnlyWhenPresent) {
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    using namespace std::chrono;
    // 2014-10-01 04:05:00 UTC is 13:05 in Tokyo.
    auto at = system_clock::time_point(seconds(1412136300));
    EXPECT_EQ(formatTime(at), "2014-10-01 13:05:00 +0900 JST");
    EXPECT_EQ(formatTime(at + milliseconds(250)), "2014-10-01 13:05:00.25 +0900 JST");
    EXPECT_EQ(formatTime(at + nanoseconds(1)), "2014-10-01 13:05:00.000000001 +0900 JST");
    EXPECT_EQ(render("<p>{{.}}</p>", Value::time(at)), "<p>2014-10-01 13:05:00 &#43;0900 JST</p>");
    // For readers: whole seconds and the zone's name, once.
    EXPECT_EQ(render("<p>{{datetime .}}</p>", Value::time(at + milliseconds(999))),
              "<p>2014-10-01 13:05:00 JST</p>");
    EXPECT_EQ(render("{{. | datetime}}", Value::time(at)), "2014-10-01 13:05:00 JST");
    ::setenv("TZ", "America/Sao_Paulo", 1);
    ::tzset();
    // This zone has no letter abbreviation in the time zone database, so its name is the offset
    // -03.
    EXPECT_EQ(formatTime(at), "2014-10-01 01:05:00 -0300 -03");
    ::unsetenv("TZ");
    ::tzset();
}

} // namespace
} // namespace qiro::tmpl
