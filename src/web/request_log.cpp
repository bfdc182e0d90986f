#include "web/request_log.hpp"

#include "http/text.hpp"

#include <cerrno>
#include <unistd.h>

namespace qiro::web {

RequestLog::RequestLog() : sink_([](std::string_view s) { http::writeAll(STDOUT_FILENO, s); }) {}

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
