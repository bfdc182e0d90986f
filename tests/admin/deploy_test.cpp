// The service unit: it names what the service needs, and its limits let the
// thread-per-connection server run out of threads before it runs out of descriptors.
// (The nginx site is run for real by the integration tests, tests/integration/proxy_test.)

#include "support/programs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

using qiro::testing::findProgram;
using qiro::testing::readFile;

const std::string UnitPath = std::string(QIRO_SOURCE_DIR) + "/deploy/qiro-web.service";

// The Key=Value lines of the unit's [Service] section (the last value of a key).
std::map<std::string, std::string> serviceSettings(const std::string &unit) {
    std::map<std::string, std::string> out;
    std::istringstream lines(unit);
    bool inService = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line[0] == '[') {
            inService = line == "[Service]";
            continue;
        }
        auto eq = line.find('=');
        if (inService && eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// \p text as a whole decimal number, or -1.
long long wholeNumber(const std::string &text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoll(text);
}

TEST(Deploy, ServiceUnitRunsTheServiceInProduction) {
    auto settings = serviceSettings(readFile(UnitPath));
    const std::pair<const char *, const char *> expected[] = {
        {"User", "qiro"},
        {"Environment", "QIRO_ENV=production"},
        {"Restart", "on-failure"},
        {"EnvironmentFile", "/etc/qiro/qiro.env"},
        {"WorkingDirectory", "/opt/qiro/webapp/app"},
    };
    for (const auto &[key, value] : expected)
        EXPECT_EQ(settings[key], value) << key;
}

// Every connection is a thread and a socket, and a request for a static file holds the
// file open while it is sent; the pool adds QIRO_DB_MAX_OPEN (32 by default) sockets, the
// process a few descriptors of its own. Past the task limit a new connection is closed at
// once and the open ones go on; past the descriptor limit pages, files and database
// connections fail instead. So the task limit must come first.
TEST(Deploy, ServiceUnitLimitsThreadsBeforeDescriptors) {
    auto settings = serviceSettings(readFile(UnitPath));
    long long files = wholeNumber(settings["LimitNOFILE"]);
    long long tasks = wholeNumber(settings["TasksMax"]);
    ASSERT_GT(files, 0) << "LimitNOFILE is not one whole number: \"" << settings["LimitNOFILE"]
                        << "\"";
    ASSERT_GT(tasks, 0) << "TasksMax is not one whole number: \"" << settings["TasksMax"] << "\"";
    EXPECT_GE(files, 2 * tasks + 32 + 64);
    // The 10,000 idle connections of the load suite's idle check, and the main thread.
    EXPECT_GT(tasks, 10000);
}

// systemd's own reading of the unit: no unknown key, no value it ignores. The binary is
// not installed here, so the copy checked starts /bin/true instead.
TEST(Deploy, ServiceUnitPassesSystemdVerify) {
    std::string analyze = findProgram("systemd-analyze");
    if (analyze.empty())
        GTEST_SKIP() << "systemd-analyze is not installed: the unit is not verified";
    char dirTemplate[] = "/tmp/qiro-unit-XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    auto verify = [&](const std::string &name, const std::string &unit, std::string &output) {
        std::ofstream(dir + "/" + name) << unit;
        int rc = std::system(
            ("cd " + dir + " && timeout 60 " + analyze + " verify ./" + name + " >out.txt 2>&1")
                .c_str());
        output = readFile(dir + "/out.txt");
        return rc;
    };
    std::string output;
    // A unit that cannot be wrong first: where even that fails, verify does not work here.
    if (verify("control.service", "[Service]\nExecStart=/bin/true\n", output) != 0 ||
        !output.empty()) {
        std::filesystem::remove_all(dir);
        GTEST_SKIP() << "systemd-analyze verify does not work on this machine: " << output;
    }
    std::string unit = readFile(UnitPath);
    auto at = unit.find("\nExecStart=");
    ASSERT_NE(at, std::string::npos);
    unit.replace(at + 1, unit.find('\n', at + 1) - at - 1, "ExecStart=/bin/true");
    EXPECT_EQ(verify("qiro-web.service", unit, output), 0) << output;
    EXPECT_EQ(output, "");
    std::filesystem::remove_all(dir);
}

} // namespace

namespace {

// The scripts' usage is printed, with status 0, and nothing is started.
TEST(Scripts, HelpPrintsTheUsageAndStartsNothing) {
    for (const char *script : {"run", "db"}) {
        SCOPED_TRACE(script);
        std::string out = std::string(QIRO_SOURCE_DIR) + "/var/help-" + script + ".txt";
        std::string cmd = std::string(QIRO_SOURCE_DIR) + "/scripts/" + script + " --help >" +
                          out + " 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        std::string text = qiro::testing::readFile(out);
        EXPECT_NE(text.find(std::string("scripts/") + script), std::string::npos) << text;
        EXPECT_EQ(text.find("db: running"), std::string::npos) << text;
        EXPECT_EQ(text.find("serving on"), std::string::npos) << text;
        std::remove(out.c_str());
    }
}

} // namespace
