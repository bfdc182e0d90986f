/*
 * Copies a range of an open file into the body through the virtual write(), in pieces of at most
 * 64 KiB, and returns how many bytes write() accepted.
 */
#include "http/response_writer.hpp"

#include <cerrno>
#include <memory>
#include <unistd.h>

namespace qiro::http {

std::uint64_t ResponseWriter::writeFile(int fd, std::uint64_t offset, std::uint64_t len,
                                        std::error_code &ec) {
    // Sized to the file and left unfilled: pread overwrites every byte that is used.
    std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(len, 64 * 1024));
    std::unique_ptr<char[]> buf(new char[size > 0 ? size : 1]);
    std::uint64_t done = 0;
    while (done < len) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, len - done));
        // pread is given the offset, so the descriptor's own file position is neither used nor
        // moved.
        ssize_t got = ::pread(fd, buf.get(), want, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            ec = std::error_code(errno, std::system_category());
            return done;
        }
        // The file ended before len bytes were read; this is an error because the caller asked for
        // exactly len.
        if (got == 0) {
            ec = std::make_error_code(std::errc::io_error);
            return done;
        }
        std::size_t put = write(std::string_view(buf.get(), static_cast<std::size_t>(got)), ec);
        done += put;
        if (ec)
            return done;
    }
    return done;
}

} // namespace qiro::http
