#pragma once

// The writing half of a connection: frames each answer a stage writes (by its length when
// the whole body is known in time, else in chunks, or by closing for HTTP/1.0), completes
// its head (Date, a sniffed Content-Type, the connection's fate) and sends it. Internal to
// the server.

#include "http/request_reader.hpp"
#include "http/response_writer.hpp"
#include "http/wire.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qiro::http {

/// The ResponseWriter of one connection's answers, one at a time.
class ResponseFramer : public ResponseWriter {
  public:
    /// Writes to \p wire; drains the request body through \p reader before an answer
    /// completes, so that the next request can be read.
    ResponseFramer(Wire &wire, RequestReader &reader) : wire_(wire), reader_(reader) {}

    /// Starts the answer to \p req: everything of the previous answer is forgotten.
    void begin(const Request &req);
    /// Completes the answer: writes the head with 200 when none was written, sends what
    /// is held back, ends the chunks, and sets the wire's CloseAfter when the answer fell
    /// short of its declared length.
    void finish();
    /// True once the head has gone out (a "100 Continue" would then come too late).
    bool headSent() const { return answer_.HeadFlushed; }
    /// Frees the buffers kept for the next answer; between answers only.
    void releaseBuffers();

    Fields &headers() override { return headers_; }
    void writeHead(int status) override;
    std::size_t write(std::string_view bytes, std::error_code &ec) override;
    std::uint64_t writeFile(int fd, std::uint64_t offset, std::uint64_t len,
                            std::error_code &ec) override;

  private:
    enum class Framing { Undecided, Length, Chunked, Close };

    // Everything one answer decides; begin() replaces it whole.
    struct Answer {
        bool IsHead = false;   // answering a HEAD request: the body is counted, not sent
        unsigned Version = 11; // the request's: 10 or 11
        int Status = 0;
        bool HeadWritten = false; // writeHead was called
        bool HeadFlushed = false; // the head has gone out
        bool BodyAllowed = true;
        bool HasType = false;                  // the stage set a Content-Type
        bool HasDate = false;                  // the stage set a Date
        std::optional<std::uint64_t> Declared; // a Content-Length set by a stage
        Framing Mode = Framing::Undecided;
        std::uint64_t Written = 0; // body bytes accepted
    };

    // Checks that body bytes may go out now (writing the head with 200 first when none was
    // written) and gives how many of \p len the declared length still admits; sets \p ec
    // when none may go (a broken connection, a status without a body) or some are cut.
    std::uint64_t admitBody(std::uint64_t len, std::error_code &ec);
    void startStreaming(std::string_view more);
    void composeHead(std::string_view sniffData, std::optional<std::uint64_t> length);
    bool sendBody(std::string_view bytes);

    Wire &wire_;
    RequestReader &reader_;
    Answer answer_;
    // Buffers, cleared for each answer but kept with their capacity.
    Fields headers_;
    std::string headText_; // the stage's headers, serialized when the head was written
    std::string out_;      // the head being composed
    std::string body_;     // body bytes held back
    std::string sniff_;    // first body bytes of a HEAD answer, for its Content-Type
};

} // namespace qiro::http
