#include "http/response_framer.hpp"

#include "http/diagnostic.hpp"
#include "http/sniff.hpp"
#include "http/status.hpp"
#include "text/ascii.hpp"
#include "text/decimal.hpp"
#include "text/time_text.hpp"

#include <boost/beast/core/string.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <limits>

namespace qiro::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// Body bytes held back before the head goes out, so that an answer finished within them
// gets a Content-Length.
constexpr std::size_t BufferLimit = 64 * 1024;
// Files up to this size are copied behind the head; larger ones go by sendfile(2).
constexpr std::size_t SmallFileLimit = 16 * 1024;
constexpr std::size_t SniffLength = 512;

// The chunked framing: each chunk opens with its size in hexadecimal and a line end and
// closes with a line end; the last chunk is empty and ends the body (no trailers).
class ChunkStart {
  public:
    explicit ChunkStart(std::uint64_t size) {
        auto [end, err] = std::to_chars(text_, text_ + sizeof text_ - 2, size, 16);
        (void)err;
        *end++ = '\r';
        *end++ = '\n';
        size_ = static_cast<std::size_t>(end - text_);
    }
    asio::const_buffer buffer() const { return asio::buffer(text_, size_); }

  private:
    char text_[24];
    std::size_t size_ = 0;
};
const asio::const_buffer ChunkEnd = asio::buffer("\r\n", 2);
const asio::const_buffer LastChunk = asio::buffer("0\r\n\r\n", 5);

// The Date header's value, formatted once per second per thread.
std::string_view httpDate() {
    thread_local std::time_t cachedAt = 0;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    if (now != cachedAt || text.empty()) {
        text = text::formatHttpDate(now);
        cachedAt = now;
    }
    return text;
}

// True when the comma-separated \p list holds \p token, blanks around items ignored.
// Not Beast's token_list: that one takes "close x" or "close;a" for "close", and stops
// at an item it cannot parse ("a b, close"), where this reads every item.
bool hasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        auto comma = list.find(',');
        if (beast::iequals(text::trimBlanks(list.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

} // namespace

void ResponseFramer::begin(const Request &req) {
    answer_ = Answer{};
    answer_.IsHead = req.Method == "HEAD";
    answer_.Version = req.Version;
    headers_.clear();
    headText_.clear();
    body_.clear();
    sniff_.clear();
}

void ResponseFramer::releaseBuffers() {
    headers_.clear();
    for (std::string *buffer : {&headText_, &out_, &body_, &sniff_})
        std::string().swap(*buffer);
}

void ResponseFramer::writeHead(int status) {
    if (answer_.HeadWritten) {
        logDiagnostic("http: superfluous writeHead call with status " + std::to_string(status) +
                      " (head already written with " + std::to_string(answer_.Status) + ")");
        return;
    }
    if (status < 100 || status > 999) {
        logDiagnostic("http: invalid status " + std::to_string(status) + ", answering 500");
        status = 500;
    }
    answer_.HeadWritten = true;
    answer_.Status = status;
    answer_.BodyAllowed = bodyAllowedForStatus(status);
    // The head goes out later, so keep the headers as they stand now.
    for (const auto &field : headers_) {
        auto name = field.name_string();
        auto value = field.value();
        std::string_view n(name.data(), name.size()), v(value.data(), value.size());
        if (beast::iequals(n, "Content-Length")) {
            std::uint64_t len = 0;
            if (text::parseDigits(v, std::numeric_limits<std::uint64_t>::max(), len))
                answer_.Declared = len;
            else
                logDiagnostic("http: invalid Content-Length \"" + std::string(v) + "\" dropped");
            continue;
        }
        if (beast::iequals(n, "Transfer-Encoding"))
            continue; // framing is the server's to choose
        if (beast::iequals(n, "Connection")) {
            if (hasToken(v, "close"))
                wire_.CloseAfter = true;
            continue;
        }
        answer_.HasType = answer_.HasType || beast::iequals(n, "Content-Type");
        answer_.HasDate = answer_.HasDate || beast::iequals(n, "Date");
        std::size_t start = headText_.size();
        headText_.append(n).append(": ").append(v);
        // A line break in a value would start a header of its own: write it as a blank.
        for (std::size_t i = start; i < headText_.size(); ++i)
            if (headText_[i] == '\r' || headText_[i] == '\n')
                headText_[i] = ' ';
        headText_ += "\r\n";
    }
}

void ResponseFramer::composeHead(std::string_view sniffData, std::optional<std::uint64_t> length) {
    out_.clear();
    out_ += "HTTP/1.1 ";
    out_ += std::to_string(answer_.Status);
    out_ += ' ';
    std::string_view reason = statusText(answer_.Status);
    if (reason.empty())
        out_ += "status code " + std::to_string(answer_.Status);
    else
        out_ += reason;
    out_ += "\r\n";
    out_ += headText_;
    if (!answer_.HasDate)
        out_.append("Date: ").append(httpDate()).append("\r\n");
    if (answer_.BodyAllowed && !answer_.HasType)
        out_.append("Content-Type: ")
            .append(sniffContentType(sniffData.substr(0, SniffLength)))
            .append("\r\n");
    if (length)
        out_.append("Content-Length: ").append(std::to_string(*length)).append("\r\n");
    if (answer_.Mode == Framing::Chunked)
        out_ += "Transfer-Encoding: chunked\r\n";
    if (wire_.CloseAfter && answer_.Version >= 11)
        out_ += "Connection: close\r\n";
    if (!wire_.CloseAfter && answer_.Version == 10)
        out_ += "Connection: keep-alive\r\n";
    out_ += "\r\n";
}

// The body outgrew what is held back, or a file follows: choose the framing, then send
// the head and the held-back bytes. \p more are the bytes about to follow, for sniffing.
void ResponseFramer::startStreaming(std::string_view more) {
    std::string sniffData;
    std::string_view sniffView = body_;
    if (body_.size() < SniffLength && !more.empty()) {
        sniffData = body_;
        sniffData.append(more.substr(0, SniffLength - body_.size()));
        sniffView = sniffData;
    }
    if (answer_.Declared)
        answer_.Mode = Framing::Length;
    else if (answer_.Version >= 11)
        answer_.Mode = Framing::Chunked;
    else {
        answer_.Mode = Framing::Close;
        wire_.CloseAfter = true;
    }
    composeHead(sniffView, answer_.Mode == Framing::Length ? answer_.Declared : std::nullopt);
    answer_.HeadFlushed = true;
    if (!wire_.send({asio::buffer(out_)}))
        return;
    std::string held;
    held.swap(body_);
    sendBody(held);
    held.clear();
    body_.swap(held); // keep the capacity for the next answer
}

bool ResponseFramer::sendBody(std::string_view bytes) {
    if (bytes.empty())
        return !wire_.Broken;
    if (answer_.Mode != Framing::Chunked)
        return wire_.send({asio::buffer(bytes.data(), bytes.size())});
    return wire_.send(
        {ChunkStart(bytes.size()).buffer(), asio::buffer(bytes.data(), bytes.size()), ChunkEnd});
}

std::uint64_t ResponseFramer::admitBody(std::uint64_t len, std::error_code &ec) {
    ec.clear();
    if (wire_.Broken) {
        ec = std::make_error_code(std::errc::broken_pipe);
        return 0;
    }
    if (!answer_.HeadWritten)
        writeHead(200);
    if (!answer_.BodyAllowed) {
        ec = std::make_error_code(std::errc::operation_not_permitted);
        return 0;
    }
    if (answer_.Declared && answer_.Written + len > *answer_.Declared) {
        // Never more than the Content-Length the stage declared.
        len = *answer_.Declared - answer_.Written;
        ec = std::make_error_code(std::errc::message_size);
    }
    return len;
}

std::size_t ResponseFramer::write(std::string_view bytes, std::error_code &ec) {
    bytes = bytes.substr(0, static_cast<std::size_t>(admitBody(bytes.size(), ec)));
    if (bytes.empty() && ec && ec != std::errc::message_size)
        return 0;
    answer_.Written += bytes.size();
    if (answer_.IsHead) {
        if (sniff_.size() < SniffLength)
            sniff_.append(bytes.substr(0, SniffLength - sniff_.size()));
        return bytes.size();
    }
    if (!answer_.HeadFlushed) {
        if (body_.size() + bytes.size() <= BufferLimit) {
            body_.append(bytes);
            return bytes.size();
        }
        startStreaming(bytes);
    }
    if (!sendBody(bytes)) {
        ec = std::make_error_code(std::errc::broken_pipe);
        return 0;
    }
    return bytes.size();
}

std::uint64_t ResponseFramer::writeFile(int fd, std::uint64_t offset, std::uint64_t len,
                                        std::error_code &ec) {
    len = admitBody(len, ec);
    if (len == 0 && ec && ec != std::errc::message_size)
        return 0;
    if (answer_.IsHead) {
        // Only the first bytes matter, for the sniffed type; the length is counted.
        if (sniff_.size() < SniffLength && len > 0) {
            std::size_t want = std::min<std::uint64_t>(SniffLength - sniff_.size(), len);
            std::size_t at = sniff_.size();
            sniff_.resize(at + want);
            ssize_t got = ::pread(fd, sniff_.data() + at, want, static_cast<off_t>(offset));
            sniff_.resize(at + (got > 0 ? static_cast<std::size_t>(got) : 0));
        }
        answer_.Written += len;
        return len;
    }
    // A small file goes into the held-back bytes, read there directly, to go out with
    // the head in one write; a larger one follows the head by sendfile(2).
    if (!answer_.HeadFlushed && body_.size() + len <= SmallFileLimit) {
        std::size_t at = body_.size();
        body_.resize(at + static_cast<std::size_t>(len));
        std::uint64_t got = 0;
        while (got < len) {
            ssize_t n = ::pread(fd, body_.data() + at + got, static_cast<std::size_t>(len - got),
                                static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ec = n < 0 ? std::error_code(errno, std::system_category())
                           : std::make_error_code(std::errc::io_error);
                break;
            }
            got += static_cast<std::uint64_t>(n);
        }
        body_.resize(at + static_cast<std::size_t>(got));
        answer_.Written += got;
        return got;
    }
    int socket = wire_.Socket.native_handle();
    // The head and the file's first bytes leave in full segments, as nginx's tcp_nopush
    // has them. Framed by its length, the file is all that follows the head: the head goes
    // with MSG_MORE, and sendfile's last bytes push out the rest. Otherwise the socket is
    // corked (a chunk's end follows the file), and uncorking at the end pushes.
    bool corked = false;
    int one = 1;
    bool lengthFramed = answer_.Declared.has_value();
    if (!answer_.HeadFlushed && len > 0 && !lengthFramed)
        corked = ::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &one, sizeof one) == 0;
    struct Uncork {
        int Fd;
        bool On;
        ~Uncork() {
            int zero = 0;
            if (On)
                ::setsockopt(Fd, IPPROTO_TCP, TCP_CORK, &zero, sizeof zero);
        }
    } uncork{socket, corked};
    if (!answer_.HeadFlushed) {
        std::string first;
        if (!answer_.HasType && body_.size() < SniffLength) {
            first.resize(SniffLength - body_.size());
            ssize_t got = ::pread(fd, first.data(), first.size(), static_cast<off_t>(offset));
            first.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        }
        wire_.MoreFollows = lengthFramed && len > 0;
        startStreaming(first);
        wire_.MoreFollows = false;
    }
    if (len == 0 || wire_.Broken)
        return 0;
    if (answer_.Mode == Framing::Chunked && !wire_.send({ChunkStart(len).buffer()})) {
        ec = std::make_error_code(std::errc::broken_pipe);
        return 0;
    }
    off_t pos = static_cast<off_t>(offset);
    std::uint64_t done = 0;
    while (done < len) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len - done, 1 << 30));
        ssize_t n = ::sendfile(socket, fd, &pos, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wire_.waitWritable();
            continue;
        }
        if (n <= 0) {
            // The promised bytes cannot all come: the framing is broken, so end the
            // connection after this answer.
            ec = n < 0 ? std::error_code(errno, std::system_category())
                       : std::make_error_code(std::errc::io_error);
            wire_.Broken = true;
            wire_.CloseAfter = true;
            answer_.Written += done;
            return done;
        }
        done += static_cast<std::uint64_t>(n);
    }
    answer_.Written += done;
    if (answer_.Mode == Framing::Chunked && !wire_.send({ChunkEnd}))
        ec = std::make_error_code(std::errc::broken_pipe);
    return done;
}

void ResponseFramer::finish() {
    if (!answer_.HeadWritten)
        writeHead(200);
    if (!answer_.HeadFlushed)
        reader_.drainBody();
    if (wire_.Broken)
        return;
    if (!answer_.HeadFlushed) {
        // The whole body is known: frame it by its length.
        answer_.HeadFlushed = true;
        std::optional<std::uint64_t> length;
        if (answer_.BodyAllowed) {
            if (answer_.Declared)
                length = answer_.Declared;
            else if (!answer_.IsHead || answer_.Written > 0)
                length = answer_.Written;
        }
        answer_.Mode = Framing::Length;
        if (!answer_.IsHead && answer_.Declared && answer_.Written < *answer_.Declared)
            wire_.CloseAfter = true; // the declared length is never reached
        composeHead(answer_.IsHead ? std::string_view(sniff_) : std::string_view(body_), length);
        if (answer_.IsHead || !answer_.BodyAllowed) {
            wire_.send({asio::buffer(out_)});
            return;
        }
        wire_.send({asio::buffer(out_), asio::buffer(body_)});
        return;
    }
    reader_.drainBody();
    if (answer_.Mode == Framing::Chunked)
        wire_.send({LastChunk});
    if (answer_.Mode == Framing::Length && answer_.Written < answer_.Declared.value_or(0))
        wire_.CloseAfter = true;
}

} // namespace qiro::http
