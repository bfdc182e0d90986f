#pragma once

#include "http/fields.hpp"
#include "http/response_writer.hpp"

#include <string>
#include <string_view>
#include <system_error>

namespace qiro::http {

/// An answer recorded in memory, for tests of stages and handlers.
class MemoryResponseWriter : public ResponseWriter {
  public:
    Fields &headers() override { return headers_; }
    void writeHead(int status) override;
    std::size_t write(std::string_view bytes, std::error_code &ec) override;

    /// Status of the first head written, 0 while none.
    int status() const { return status_; }
    /// Number of writeHead calls, repeated ones included.
    int headWrites() const { return headWrites_; }
    /// The headers as they stood when the first head was written.
    const Fields &sentHeaders() const { return sentHeaders_; }
    const std::string &body() const { return body_; }

  private:
    Fields headers_;
    Fields sentHeaders_;
    int status_ = 0;
    int headWrites_ = 0;
    std::string body_;
};

} // namespace qiro::http
