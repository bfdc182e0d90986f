#include "web/request_log.hpp"

#include <cerrno>
#include <unistd.h>

namespace qiro::web {

namespace {
void writeAll(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}
} // namespace

RequestLog::RequestLog() : sink_([](std::string_view s) { writeAll(STDOUT_FILENO, s); }) {}

void RequestLog::print(std::string_view message) {
    std::string line;
    line.reserve(message.size() + 7);
    line += "[web] ";
    line += message;
    if (line.back() != '\n')
        line += '\n';
    std::lock_guard<std::mutex> lock(mu_);
    sink_(line);
}

} // namespace qiro::web
