/*
 * Calls write(2) repeatedly, dropping what each call took from the view, until it is empty or a
 * call fails.
 */
#include "http/text.hpp"

#include <cerrno>
#include <unistd.h>

namespace qiro::http {

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace qiro::http
