#include "app/memory.hpp"

#include <cstdlib>
#include <optional>

#include <sys/auxv.h>
#include <unistd.h>

namespace qiro::app {

std::string tunablesWithoutThreadCache(const char *current) {
    std::string setting = std::string(ThreadCacheTunable) + "=0";
    if (current == nullptr || *current == '\0')
        return setting;
    // The value is a colon-separated list of name=value items.
    std::string_view rest = current;
    while (!rest.empty()) {
        std::size_t end = rest.find(':');
        std::string_view item = rest.substr(0, end);
        std::string_view name = item.substr(0, item.find('='));
        if (name == ThreadCacheTunable)
            return {};
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return std::string(current) + ":" + setting;
}

namespace {
// Set across the one new execution, so that a glibc that drops a tunable it does not know
// from the environment can never make the service execute itself over and over.
constexpr const char *AgainMark = "QIRO_STARTED_AGAIN";
} // namespace

void limitThreadCaches(char **argv) {
#ifdef __GLIBC__
    if (std::getenv(AgainMark) != nullptr) {
        ::unsetenv(AgainMark);
        return;
    }
    if (::getauxval(AT_SECURE) != 0)
        return;
    const char *found = std::getenv("GLIBC_TUNABLES");
    std::string tunables = tunablesWithoutThreadCache(found);
    if (tunables.empty())
        return;
    std::optional<std::string> before;
    if (found != nullptr)
        before = found;
    if (::setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0)
        return;
    if (::setenv(AgainMark, "1", 1) == 0)
        ::execv("/proc/self/exe", argv);
    // Not executed (no /proc, say): serve as we are, with the environment as it was.
    ::unsetenv(AgainMark);
    if (before)
        ::setenv("GLIBC_TUNABLES", before->c_str(), 1);
    else
        ::unsetenv("GLIBC_TUNABLES");
#else
    (void)argv;
#endif
}

} // namespace qiro::app
