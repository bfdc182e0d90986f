#pragma once

#include "http/request.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qiro::http {

/// The server's side of one answer: its header set, its head and its body output.
class ResponseWriter {
  public:
    virtual ~ResponseWriter() = default;
    /// The answer's header set; changes made before the head is written go out with it.
    virtual Fields &headers() = 0;
    /// Writes the head with \p status. A second call writes a diagnostic to standard
    /// error and leaves the head already written as it was.
    virtual void writeHead(int status) = 0;
    /// Appends body bytes, writing the head with 200 first when none was written.
    /// Returns the number of bytes accepted; sets \p ec when the client is gone.
    virtual std::size_t write(std::string_view bytes, std::error_code &ec) = 0;
    /// Copies \p len bytes of the open file \p fd, starting at \p offset, to the body.
    /// The default reads the file through write(); the server may use sendfile(2).
    virtual std::uint64_t writeFile(int fd, std::uint64_t offset, std::uint64_t len,
                                    std::error_code &ec);
};

} // namespace qiro::http
