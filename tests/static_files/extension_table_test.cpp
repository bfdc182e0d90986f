#include "static_files/extension_table.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <latch>
#include <thread>
#include <vector>

namespace {

using qiro::static_files::addMimeTypes;
using qiro::static_files::extensionOf;
using qiro::static_files::ExtensionTable;
using qiro::static_files::typeByExtension;

TEST(ExtensionTable, ReadsMimeTypesText) {
    ExtensionTable table = {{".png", "image/x-png"}, {".keep", "application/x-keep"}};
    addMimeTypes("# a comment line\n"
                 "text/css\t\t\tcss\n"
                 "image/png png\n" // replaces the earlier entry
                 "application/x-a  a b # c is commented out\n"
                 "text/x-latin;charset=latin1 lat\n" // keeps its own charset
                 "TEXT/X-Shout shout\r\n"
                 "application/x-lonely\n" // no extension: nothing to add
                 "notatype ext\n",
                 table);
    const ExtensionTable expected = {
        {".png", "image/png"},
        {".keep", "application/x-keep"},
        {".css", "text/css; charset=utf-8"},
        {".a", "application/x-a"},
        {".b", "application/x-a"},
        {".lat", "text/x-latin;charset=latin1"},
        {".shout", "TEXT/X-Shout; charset=utf-8"},
    };
    EXPECT_EQ(table, expected);
}

// Connection threads may make the first lookup at the same moment: the table is filled
// once and every thread sees it whole. Run on its own (as ctest runs each test), this is
// the process's first lookup.
TEST(ExtensionTable, ConcurrentFirstUseSeesTheFilledTable) {
    constexpr int threads = 8;
    std::latch go(threads);
    std::vector<std::thread> workers;
    std::vector<std::string> css(threads), png(threads), none(threads, "unset");
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            go.arrive_and_wait();
            css[t] = typeByExtension(".css");
            png[t] = typeByExtension(".png");
            none[t] = typeByExtension(".no-such-extension");
        });
    }
    for (auto &w : workers)
        w.join();
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(css[t], "text/css; charset=utf-8") << t;
        EXPECT_EQ(png[t], "image/png") << t;
        EXPECT_EQ(none[t], "") << t;
    }
}

TEST(ExtensionTable, LaterFilesWinAndLookupsAreExact) {
    ExtensionTable table;
    addMimeTypes("text/html html\n", table);
    addMimeTypes("application/xhtml+xml html\n", table);
    EXPECT_EQ(table.at(".html"), "application/xhtml+xml");

    // Built-in entries that every system file agrees with, and the letter-case rule.
    EXPECT_EQ(typeByExtension(".css"), "text/css; charset=utf-8");
    EXPECT_EQ(typeByExtension(".png"), "image/png");
    EXPECT_EQ(typeByExtension(".CSS"), "");
    EXPECT_EQ(typeByExtension(""), "");
}

// The system files are read after the built-in entries, so their ".js" and ".xml" win.
TEST(ExtensionTable, SystemFilesReplaceBuiltInEntries) {
    ExtensionTable system;
    int checked = 0;
    for (const char *path :
         {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types"}) {
        std::ifstream in(path, std::ios::binary);
        addMimeTypes(std::string(std::istreambuf_iterator<char>(in), {}), system);
    }
    for (const char *ext : {".js", ".xml", ".html"}) {
        auto it = system.find(ext);
        if (it == system.end())
            continue;
        EXPECT_EQ(typeByExtension(ext), it->second) << ext;
        ++checked;
    }
    if (checked == 0)
        GTEST_SKIP() << "no system MIME type file maps these extensions";
}

TEST(ExtensionTable, ExtensionOfTheLastElement) {
    struct Case {
        const char *Path;
        const char *Ext;
    };
    const Case cases[] = {
        {"/a/b.tar.gz", ".gz"}, {"/style.CSS", ".CSS"}, {"/dir.d/file", ""},
        {"/x.", "."},           {"noext", ""},          {"/.hidden", ".hidden"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(extensionOf(c.Path), c.Ext) << c.Path;
}

} // namespace
