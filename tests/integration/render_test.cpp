/*
 * Starts the server in a scratch directory and checks how the state of its template files shows in
 * its exit status, standard error and HTTP answers. Each test prepares the directory first,
 * because the child enters it at start, and then talks to the child over port 8080. The server is
 * a local of the test body, so it has stopped before TearDown removes the directory under it.
 */
#include "integration/server_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qiro::testing {
namespace {

namespace fs = std::filesystem;

std::string get(std::string_view target) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// A working directory of its own for each test, with the shipped templates when asked.
class RenderServer : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id plus test name keeps concurrent runs apart; a leftover from an earlier
        // process with the same id is cleared before use.
        dir_ = fs::temp_directory_path() /
               ("qiro-render-it-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    void copyShippedTemplates() {
        fs::copy(fs::path(QIRO_SOURCE_DIR) / "webapp/app/templates", dir_ / "templates",
                 fs::copy_options::recursive);
    }
    // The stream does not create directories and its failure goes unnoticed, so
    // copyShippedTemplates() has to run first.
    void write(const std::string &rel, const std::string &text) {
        std::ofstream(dir_ / "templates" / rel, std::ios::trunc) << text;
    }
    // With no mode, QIRO_ENV is removed from the child's environment, so a value set in the
    // caller's shell cannot leak in.
    ServerOptions options(std::optional<std::string> mode) {
        ServerOptions o;
        o.Env = {{"QIRO_ENV", std::move(mode)}};
        o.WorkDir = dir_.string();
        return o;
    }

    fs::path dir_;
};

TEST_F(RenderServer, ASyntaxErrorStopsStartUpWithStatusTwo) {
    copyShippedTemplates();
    // The lone brace is the 12th character of the second line, hence zz:2:12 below.
    write("zz.tmpl", "ok\n{{if .Flash}");
    ServerProcess server(options("production"));
    EXPECT_EQ(server.waitExit(), 2);
    EXPECT_EQ(server.err(),
              "qiro-web: cannot load the templates: template: zz:2:12: unexpected character "
              "\"}\" in action\n");
    EXPECT_THROW(Client(), std::runtime_error) << "nothing listens";
}

TEST_F(RenderServer, WithoutTemplatesPagesFailWhileRedirectsWork) {
    ServerProcess server(options("production"));
    ASSERT_TRUE(server.waitReady()) << server.err();
    auto page = fetch(get("/"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Status, 500);
    EXPECT_EQ(page->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(page->Body, "template: no template named \"layout\"\n");
    auto redirect = fetch(get("/mypage"));
    ASSERT_TRUE(redirect);
    EXPECT_EQ(redirect->Status, 302);
    EXPECT_EQ(redirect->header("Location"), "/");
    EXPECT_EQ(redirect->Body, "<a href=\"/\">Found</a>.\n\n");
}

TEST_F(RenderServer, DevelopmentModeReadsTheTemplatesForEveryRequest) {
    copyShippedTemplates();
    ServerProcess server(options(std::nullopt));
    ASSERT_TRUE(server.waitReady()) << server.err();
    auto first = fetch(get("/"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Status, 200);
    EXPECT_EQ(first->header("Content-Type"), "text/html; charset=UTF-8");

    write("index.tmpl", "{{if .Flash}");
    for (const char *target : {"/", "/report"}) {
        auto broken = fetch(get(target));
        ASSERT_TRUE(broken) << target;
        EXPECT_EQ(broken->Status, 500) << target << ": even routes that render no page";
        EXPECT_NE(broken->Body.find("template: index:1:12"), std::string::npos) << broken->Body;
    }

    // The brackets make an empty Flash visible as [], and the expected main element shows that the
    // layout still wraps the page.
    write("index.tmpl", "<p>[{{.Flash}}] {{current}}</p>");
    auto mended = fetch(get("/"));
    ASSERT_TRUE(mended);
    EXPECT_EQ(mended->Status, 200);
    EXPECT_NE(mended->Body.find("<main id=\"main\" class=\"main\" tabindex=\"-1\">\n<p>[] "
                                "index</p>\n</main>"),
              std::string::npos)
        << mended->Body;
}

} // namespace
} // namespace qiro::testing
