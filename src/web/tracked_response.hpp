#pragma once

#include "http/response_writer.hpp"

#include <cstdint>
#include <functional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace qiro::web {

/// Wraps the server's answer of one request: records the status and the body size,
/// and runs the before-head hooks each time a head is written.
class TrackedResponse {
  public:
    using Hook = std::function<void(TrackedResponse &)>;

    explicit TrackedResponse(http::ResponseWriter &writer) : writer_(writer) {}

    /// The answer's header set; changes made before the head go out with it.
    http::Fields &headers() { return writer_.headers(); }
    /// Runs every hook, the last registered first, then writes the head with \p code and
    /// records it as the status. Does all three on every call, a repeated one included.
    void sendHead(int code);
    /// Writes status 200 first when no head was written; then hands \p bytes to the
    /// server. Returns the number accepted and the output's error.
    std::pair<std::size_t, std::error_code> sendBody(std::string_view bytes);
    /// Streams \p len bytes of file \p fd from \p offset, as sendBody does with bytes.
    std::pair<std::uint64_t, std::error_code> sendFile(int fd, std::uint64_t offset,
                                                       std::uint64_t len);

    int statusCode() const { return status_; }
    std::int64_t bodySize() const { return size_; }
    bool headSent() const { return status_ != 0; }
    /// Appends a before-head hook.
    void before(Hook hook) { hooks_.push_back(std::move(hook)); }

    http::ResponseWriter &writer() { return writer_; }

  private:
    http::ResponseWriter &writer_;
    int status_ = 0;
    std::int64_t size_ = 0;
    std::vector<Hook> hooks_;
};

} // namespace qiro::web
