// The service unit names what the service needs.
// (The nginx site is run for real by the integration tests, tests/integration/proxy_test.)

#include "support/programs.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

namespace {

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

} // namespace
