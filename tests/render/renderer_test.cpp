/*
 * Drives the renderer stage as a request would and looks at the status, headers and body that come
 * out. Each fixture test writes templates into a directory of its own, builds a stage from the
 * options, and runs requests whose renderer is handed to a callback. The cases cover pages inside
 * the layout, JSON, redirects, failures while rendering or loading, and the difference between the
 * fixed start-up set and reloading in development mode. The last test checks the buffer pool
 * alone.
 */
#include "render/renderer.hpp"

#include "http/fields.hpp"
#include "http/memory_response_writer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>

namespace qiro::render {
namespace {

namespace fs = std::filesystem;

class RendererTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep tests that run side by side in separate
        // directories. The removal below clears what an earlier run with the same id may have
        // left.
        root_ = fs::temp_directory_path() /
                ("qiro-render-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "templates");
        // Error positions in the tests below depend on this exact text: 34 characters precede the
        // word yield, hence layout:1:35. Changing the layout means changing those messages.
        write("layout.tmpl", "<title>{{current}}</title><main>{{yield}}</main>");
        write("index.tmpl", "<p>{{.Flash}}</p>");
        write("mypage.tmpl", "<p>{{.Login}}</p>\n<p>{{.LastLogin.IP}}</p>");
        // Tests that need other options or templates at start-up must change them before they call
        // stage().
        options_.Directory = (root_ / "templates").string();
        options_.Development = false;
    }
    void TearDown() override { fs::remove_all(root_); }

    void write(const std::string &rel, const std::string &text) {
        std::ofstream(root_ / "templates" / rel) << text;
    }

    // A load error fails the test here and gives a null pointer, so tests that expect such an
    // error call makeRendererStage themselves.
    std::shared_ptr<RendererStage> stage() {
        tmpl::Error e;
        auto s = makeRendererStage(options_, e);
        EXPECT_FALSE(e) << e.Text;
        return s;
    }

    // Runs the stage for one request and hands its renderer to \p use.
    template <class Use>
    http::MemoryResponseWriter request(const RendererStage &s, Use use, std::string method = "GET",
                                       std::string path = "/") {
        http::MemoryResponseWriter writer;
        web::TrackedResponse response(writer);
        http::Request req;
        req.Method = std::move(method);
        req.Path = std::move(path);
        web::RequestLog log([](std::string_view) {});
        web::RequestContext ctx(nullptr, req, response, log);
        // The stage must run before rendererOf can find a renderer in the context. If it throws,
        // the exception leaves this helper before use is called.
        s(ctx);
        use(*render::rendererOf(ctx));
        return writer;
    }

    // Builds a map with the single key that index.tmpl reads.
    static tmpl::Value flash(std::string text) {
        return tmpl::Value(tmpl::Map{{"Flash", tmpl::Value(std::move(text))}});
    }

    fs::path root_;
    RendererOptions options_;
};

TEST_F(RendererTest, WritePageRendersInsideTheLayout) {
    auto s = stage();
    auto w = request(*s, [](Renderer &r) { r.writePage(200, "index", flash("You're banned.")); });
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.sentHeaders()["Content-Type"], "text/html; charset=UTF-8");
    // The apostrophe from the data is escaped, but the markup of the page that yield inserts is
    // not.
    EXPECT_EQ(w.body(), "<title>index</title><main><p>You&#39;re banned.</p></main>");
    EXPECT_EQ(w.headWrites(), 1);
}

TEST_F(RendererTest, PagesMayCallCurrentToo) {
    write("index.tmpl", "<p class=\"{{current}}\">{{.Flash}}</p>");
    auto s = stage();
    auto w = request(*s, [](Renderer &r) { r.writePage(200, "index", flash("hi")); });
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "<title>index</title><main><p class=\"index\">hi</p></main>");
}

TEST_F(RendererTest, PageFailureNamesLayoutAndPage) {
    auto s = stage();
    // A null LastLogin makes the second line of mypage fail, after its first line has already
    // rendered.
    tmpl::Value user(tmpl::Record{
        "User", {{"Login", tmpl::Value("alice")}, {"LastLogin", tmpl::Value::ref(nullptr)}}});
    auto w = request(*s, [&](Renderer &r) { r.writePage(200, "mypage", user); });
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.sentHeaders()["Content-Type"], "text/plain; charset=utf-8");
    // The page's error is wrapped in that of the layout's yield. Position 2:6 is the start of
    // .LastLogin.IP, after the five characters of the paragraph tag and the opening braces. The
    // body holds the error alone, with none of the page rendered so far.
    EXPECT_EQ(w.body(), "template: layout:1:35: at <yield>: calling yield: template: mypage:2:6: "
                        "at <.LastLogin.IP>: can't select field \"IP\" through a none "
                        "reference\n");
    // The page is looked up only when yield runs, so an unknown name is also reported as a failure
    // inside the layout.
    auto missing = request(*s, [](Renderer &r) { r.writePage(200, "nope", tmpl::Value()); });
    EXPECT_EQ(missing.status(), 500);
    EXPECT_EQ(missing.body(), "template: layout:1:35: at <yield>: calling yield: template: no "
                              "template named \"nope\"\n");
}

TEST_F(RendererTest, NoTemplateDirectoryMeansEveryPageFails) {
    options_.Directory = (root_ / "absent").string();
    auto s = stage();
    // A missing directory is no start-up error. It gives a stage without templates, whose pages
    // fail at the layout while JSON, which needs none, still works.
    ASSERT_TRUE(s);
    auto w = request(*s, [](Renderer &r) { r.writePage(200, "index", flash("")); });
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.body(), "template: no template named \"layout\"\n");
    auto j = request(*s, [](Renderer &r) { r.writeJSON(200, tmpl::Value(tmpl::List{})); });
    EXPECT_EQ(j.status(), 200);
}

TEST_F(RendererTest, WriteJsonReport) {
    auto s = stage();
    tmpl::Value report(tmpl::Map{{"banned_ips", tmpl::Value(tmpl::List{})},
                                 {"locked_users", tmpl::Value(tmpl::List{})}});
    auto w = request(*s, [&](Renderer &r) { r.writeJSON(200, report); });
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.sentHeaders()["Content-Type"], "application/json; charset=UTF-8");
    EXPECT_EQ(w.body(), "{\"banned_ips\":[],\"locked_users\":[]}");
}

TEST_F(RendererTest, RedirectTo) {
    auto s = stage();
    auto get = request(
        *s, [](Renderer &r) { r.redirectTo("/"); }, "GET", "/mypage");
    EXPECT_EQ(get.status(), 302);
    EXPECT_EQ(get.sentHeaders()["Location"], "/");
    // The GET reply has a short HTML body, yet no Content-Type is set for it.
    EXPECT_EQ(get.sentHeaders().count("Content-Type"), 0u);
    EXPECT_EQ(get.body(), "<a href=\"/\">Found</a>.\n\n");
    // Only the GET reply above carries a body; these two methods get the status and the Location
    // alone.
    for (const char *method : {"POST", "HEAD"}) {
        auto other = request(
            *s, [](Renderer &r) { r.redirectTo("/mypage"); }, method, "/login");
        EXPECT_EQ(other.status(), 302) << method;
        EXPECT_EQ(other.sentHeaders()["Location"], "/mypage") << method;
        EXPECT_EQ(other.body(), "") << method;
    }
    // Resolved against the directory /a/b/, the path becomes /a/b/../x/./y/ and is cleaned to
    // /a/x/y/. The query is left as it is, dots included.
    auto rel = request(
        *s, [](Renderer &r) { r.redirectTo("../x/./y/?q=a/../b", 303); }, "GET", "/a/b/c");
    EXPECT_EQ(rel.status(), 303);
    EXPECT_EQ(rel.sentHeaders()["Location"], "/a/x/y/?q=a/../b");
}

TEST_F(RendererTest, RedirectLocations) {
    struct Case {
        const char *Location;
        const char *Path; // of the request
        const char *Expected;
    };
    // A relative location joins the request path up to its last slash, and an empty request path
    // counts as the root. Going up stops at the root, so ../../../x from /a/b gives /x. Doubled
    // slashes collapse even at the front, which turns //h.test/x into a local path. A location
    // with a scheme passes through unchanged, and a trailing slash is kept.
    const Case cases[] = {
        {"/mypage", "/login", "/mypage"},
        {"x", "/a/b", "/a/x"},
        {"x", "", "/x"},
        {"../../../x", "/a/b", "/x"},
        {"/a//b/./c/", "/", "/a/b/c/"},
        {"?q=1", "/a/b", "/a/?q=1"},
        {"", "/a/b", "/a/"},
        {"//h.test/x", "/", "/h.test/x"},
        {"http://h.test/x/../y?z", "/a/b", "http://h.test/x/../y?z"},
        {"mailto:a@b.test", "/", "mailto:a@b.test"},
    };
    auto s = stage();
    for (const auto &c : cases) {
        auto w = request(
            *s, [&](Renderer &r) { r.redirectTo(c.Location); }, "POST", c.Path);
        EXPECT_EQ(w.status(), 302) << c.Location;
        EXPECT_EQ(w.sentHeaders()["Location"], c.Expected) << c.Location << " from " << c.Path;
    }
}

TEST_F(RendererTest, APageThatCallsYieldFailsInsteadOfRecursing) {
    // Here yield would mean the page itself, so rendering it again would never end. The inner call
    // is refused, and the message shows both levels: the layout's yield, then the page's.
    write("index.tmpl", "<p>{{yield}}</p>");
    auto s = stage();
    auto w = request(*s, [](Renderer &r) { r.writePage(200, "index", flash("")); });
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.body(), "template: layout:1:35: at <yield>: calling yield: template: index:1:6: "
                        "at <yield>: calling yield: yield called while the page renders\n");
}

TEST_F(RendererTest, StartupLoadFailureIsReported) {
    write("broken.tmpl", "{{if}}");
    tmpl::Error e;
    // Unlike a missing directory, a template that does not parse stops the start: no stage is
    // returned and the error is filled in. Column 5 is just after the word if.
    EXPECT_FALSE(makeRendererStage(options_, e));
    EXPECT_EQ(e.Code, tmpl::make_error_code(tmpl::Errc::Parse));
    EXPECT_EQ(e.Text, "template: broken:1:5: missing value for if");
}

TEST_F(RendererTest, OutsideDevelopmentTheStartupSetStays) {
    auto s = stage();
    // Written after the stage has loaded its set, so the old text in the reply shows that the file
    // is not read again.
    write("index.tmpl", "<p>changed</p>");
    auto w = request(*s, [](Renderer &r) { r.writePage(200, "index", flash("old")); });
    EXPECT_EQ(w.body(), "<title>index</title><main><p>old</p></main>");
}

TEST_F(RendererTest, DevelopmentReloadsOnTheNextRequest) {
    options_.Development = true;
    auto s = stage();
    auto page = [](Renderer &r) { r.writePage(200, "index", flash("x")); };
    write("index.tmpl", "<p>mended {{.Flash}}</p>");
    EXPECT_EQ(request(*s, page).body(), "<title>index</title><main><p>mended x</p></main>");
    write("index.tmpl", "{{if}}");
    // A broken file fails every request at the stage, pages or not.
    EXPECT_THROW(request(*s, [](Renderer &) {}), std::runtime_error);
    // A failed load does not stick: the next request reads the files afresh and succeeds with the
    // same stage.
    write("index.tmpl", "<p>again</p>");
    EXPECT_EQ(request(*s, page).body(), "<title>index</title><main><p>again</p></main>");
}

// Connection threads render at once: from the shared start-up set, or in development
// mode each from a set it loads itself while the files change under it. A file is
// replaced by renaming, as editors save, so each load sees one whole version.
TEST_F(RendererTest, ConcurrentPagesInBothModes) {
    for (bool development : {false, true}) {
        options_.Development = development;
        write("index.tmpl", "<p>v0 {{.Flash}}</p>");
        auto s = stage();
        ASSERT_TRUE(s);
        constexpr int threads = 6;
        constexpr int perThread = 30;
        // One more than the number of workers, because this thread arrives too. The file changes
        // therefore start together with the requests rather than after them.
        std::latch go(threads + 1);
        std::vector<std::thread> workers;
        // Each worker touches only its own element and the counts are read after the joins, so no
        // lock is needed.
        std::vector<int> wrong(threads, 0);
        for (int t = 0; t < threads; ++t) {
            // The index is captured by value, since the loop goes on changing it while the worker
            // runs.
            workers.emplace_back([&, t] {
                go.arrive_and_wait();
                for (int i = 0; i < perThread; ++i) {
                    // Appended: gcc 12's -O3 -Wrestrict misreads "t" + std::to_string(t).
                    std::string text =
                        std::string("t").append(std::to_string(t)) + "<" + std::to_string(i);
                    auto w =
                        request(*s, [&](Renderer &r) { r.writePage(200, "index", flash(text)); });
                    // The text as the page must show it: worker 2 in round 7 sends t2<7 and
                    // expects t2&lt;7. A text unique to each request would expose data mixed up
                    // between threads.
                    std::string shown =
                        std::string("t").append(std::to_string(t)) + "&lt;" + std::to_string(i);
                    // The version is not compared, because in development a request may meet any
                    // from v0 to v20. The start and the end of the body must still fit one whole
                    // page.
                    bool ok = w.status() == 200 &&
                              w.body().starts_with("<title>index</title>"
                                                   "<main><p>v") &&
                              w.body().ends_with(" " + shown + "</p></main>");
                    // Only the first bad reply of a worker is printed; later ones are just
                    // counted.
                    if (!ok && ++wrong[t] == 1)
                        ADD_FAILURE() << w.status() << " " << w.body();
                }
            });
        }
        go.arrive_and_wait();
        // Outside development the condition is false at once, so the file stays at v0.
        for (int v = 1; development && v <= 20; ++v) {
            write("index.tmpl.new", "<p>v" + std::to_string(v) + " {{.Flash}}</p>");
            fs::rename(root_ / "templates" / "index.tmpl.new", root_ / "templates" / "index.tmpl");
        }
        for (auto &w : workers)
            w.join();
        for (int t = 0; t < threads; ++t)
            EXPECT_EQ(wrong[t], 0) << "development " << development << ", thread " << t;
    }
}

TEST(BufferPool, KeepsAtMostMaxIdleEmptyBuffers) {
    BufferPool pool;
    // Gives back five buffers more than the pool keeps; the surplus must not raise the idle count.
    for (std::size_t i = 0; i < BufferPool::MaxIdle + 5; ++i)
        pool.give(std::string(100, 'x'));
    EXPECT_EQ(pool.idle(), BufferPool::MaxIdle);
    // The buffer comes back without its old text but with its capacity, which is what makes reuse
    // worthwhile.
    std::string b = pool.take();
    EXPECT_TRUE(b.empty());
    EXPECT_GE(b.capacity(), 100u);
    EXPECT_EQ(pool.idle(), BufferPool::MaxIdle - 1);
}

} // namespace
} // namespace qiro::render
