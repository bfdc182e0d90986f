/*
 * Records an answer in memory: the first head fixes the status and copies the headers, later heads
 * are only counted, and a write before any head implies status 200.
 */
#include "http/memory_response_writer.hpp"

namespace qiro::http {

void MemoryResponseWriter::writeHead(int status) {
    ++headWrites_;
    if (status_ != 0)
        return;
    status_ = status;
    sentHeaders_ = headers_;
}

std::size_t MemoryResponseWriter::write(std::string_view bytes, std::error_code &ec) {
    ec.clear();
    if (status_ == 0)
        writeHead(200);
    body_.append(bytes);
    return bytes.size();
}

} // namespace qiro::http
