/*
 * Passes an answer on to the server's writer while counting what was accepted. The status doubles
 * as the mark that a head was sent, with 0 meaning none yet.
 */
#include "web/tracked_response.hpp"

#include "http/fields.hpp"

namespace qiro::web {

void TrackedResponse::sendHead(int code) {
    // Index loop: a hook may register further hooks.
    for (std::size_t i = hooks_.size(); i-- > 0;)
        hooks_[i](*this);
    writer_.writeHead(code);
    // Set after the hooks, so on the first head they still see headSent() as false; a hook that
    // sent a body would enter sendHead again.
    status_ = code;
}

std::pair<std::size_t, std::error_code> TrackedResponse::sendBody(std::string_view bytes) {
    if (status_ == 0)
        sendHead(200);
    std::error_code ec;
    std::size_t n = writer_.write(bytes, ec);
    // Counts accepted bytes even when an error is returned with them.
    size_ += static_cast<std::int64_t>(n);
    return {n, ec};
}

std::pair<std::uint64_t, std::error_code> TrackedResponse::sendFile(int fd, std::uint64_t offset,
                                                                    std::uint64_t len) {
    if (status_ == 0)
        sendHead(200);
    std::error_code ec;
    std::uint64_t n = writer_.writeFile(fd, offset, len, ec);
    size_ += static_cast<std::int64_t>(n);
    return {n, ec};
}

} // namespace qiro::web
