/*
 * Keeps the process-wide mode and start directory in two unsynchronised variables, so
 * initEnvironment must finish before other threads read them.
 */
#include "web/environment.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace qiro::web {

namespace {
std::string Mode = "development";
std::string StartDir;
} // namespace

bool initEnvironment(std::string &error) {
    const char *env = std::getenv("QIRO_ENV");
    Mode = (env && *env) ? env : "development";
    char buf[4096];
    // Fails too when the path and its terminator exceed the buffer; Mode is already set by then,
    // StartDir unchanged.
    if (!::getcwd(buf, sizeof buf)) {
        error = std::string("cannot determine the working directory: ") + std::strerror(errno);
        return false;
    }
    StartDir = buf;
    return true;
}

const std::string &environmentMode() { return Mode; }
bool isDevelopment() { return Mode == "development"; }
const std::string &startDirectory() { return StartDir; }
void setEnvironmentModeForTesting(std::string mode) { Mode = std::move(mode); }

} // namespace qiro::web
