#pragma once

// Finding the tools that some tests drive (nginx, systemd-analyze) and reading the files
// they leave.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace qiro::testing {

/// The whole content of the file at \p path; empty when it cannot be read.
inline std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

/// The executable \p name found on PATH or in the system directories that a non-root
/// PATH often leaves out (/usr/sbin, /usr/local/sbin); empty when there is none.
inline std::string findProgram(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/usr/local/sbin";
    for (std::size_t at = 0;;) {
        std::size_t colon = dirs.find(':', at);
        std::string dir = dirs.substr(at, colon - at);
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
        if (colon == std::string::npos)
            return {};
        at = colon + 1;
    }
}

} // namespace qiro::testing
