/*
 * Reads the run mode and the working directory into the caller's struct; only the directory can
 * fail.
 */
#include "web/environment.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace qiro::web {

bool loadEnvironment(Environment &env, std::string &error) {
    const char *mode = std::getenv("QIRO_ENV");
    env.Mode = (mode && *mode) ? mode : "development";
    char buf[4096];
    // A path that does not fit the buffer with its final null fails too; Mode is already set by
    // then.
    if (!::getcwd(buf, sizeof buf)) {
        error = std::string("cannot determine the working directory: ") + std::strerror(errno);
        return false;
    }
    env.StartDirectory = buf;
    return true;
}

} // namespace qiro::web
