#include "app/util.hpp"

#include <cstdlib>

namespace qiro::app {

std::string getEnv(const std::string &key, const std::string &def) {
    const char *v = std::getenv(key.c_str());
    if (v == nullptr || *v == '\0')
        return def;
    return v;
}

} // namespace qiro::app
