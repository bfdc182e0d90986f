#include "http/server.hpp"

#include "http/failure_trace.hpp"
#include "http/sniff.hpp"
#include "http/status.hpp"
#include "http/text.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <cxxabi.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <ctime>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qiro::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Body bytes held back before the head goes out, so that an answer finished within them
// gets a Content-Length.
constexpr std::size_t BufferLimit = 64 * 1024;
// Files up to this size are copied behind the head; larger ones go by sendfile(2).
constexpr std::size_t SmallFileLimit = 16 * 1024;
// An unread request body up to this size is read and dropped to keep the connection;
// a longer one closes it after the answer.
constexpr std::size_t DrainLimit = 256 * 1024;
constexpr std::size_t SniffLength = 512;

// The Date header's value, formatted once per second per thread.
std::string_view httpDate() {
    thread_local std::time_t cachedAt = 0;
    thread_local char text[40];
    std::time_t now = std::time(nullptr);
    if (now != cachedAt) {
        std::tm tm{};
        ::gmtime_r(&now, &tm);
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cachedAt = now;
    }
    return text;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

bool hasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (iequals(item, token))
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// Splits a request target into the decoded path and the raw query. Accepts the origin
// form ("/p?q") and the absolute form ("http://host/p?q"); false for anything else or
// for a malformed escape in the path.
bool parseTarget(std::string_view target, Request &req) {
    std::string_view rest = target;
    if (rest.empty())
        return false;
    if (rest.front() != '/') {
        auto scheme = rest.find("://");
        if (scheme == std::string_view::npos || scheme == 0)
            return false;
        rest.remove_prefix(scheme + 3);
        auto pathStart = rest.find_first_of("/?");
        rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
    }
    auto q = rest.find('?');
    std::string_view path = rest.substr(0, q);
    req.HasQuery = q != std::string_view::npos;
    req.RawQuery.assign(req.HasQuery ? rest.substr(q + 1) : std::string_view());
    req.Path.clear();
    if (path.empty())
        req.Path = "/";
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            req.Path += path[i];
            continue;
        }
        if (i + 2 >= path.size())
            return false;
        int hi = hexValue(path[i + 1]), lo = hexValue(path[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        req.Path += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// The peer's host as text; an IPv4 client on the dual-stack socket as plain IPv4.
std::string plainHost(const tcp::endpoint &ep) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    return addr.to_string();
}

std::string peerText(const tcp::endpoint &ep) {
    Request r;
    r.PeerHost = plainHost(ep);
    r.PeerPort = ep.port();
    return r.peerAddress();
}

// Beast's header set holds at most 65533 bytes per name and value; a longer field of a
// head within the limit goes beside it, into Request::LongHeaders.
constexpr std::size_t FieldsPartLimit = 65533;

class RequestParser : public bhttp::request_parser<bhttp::buffer_body> {
  public:
    std::vector<Request::LongField> Long;
    bool InHead = true; // fields after the head are trailers, which are dropped

  private:
    void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                       beast::error_code &ec) override {
        ec = {};
        if (name.size() <= FieldsPartLimit && value.size() <= FieldsPartLimit) {
            get().insert(f, name, value);
            return;
        }
        if (!InHead)
            return;
        std::size_t before = static_cast<std::size_t>(std::distance(get().begin(), get().end()));
        Long.push_back({before, std::string(name), std::string(value)});
    }
};

// True when the request's Transfer-Encoding leaves its framing in doubt: anything but one
// field naming "chunked" alone could be read otherwise by a proxy in front of us. A field
// too long for the header set (\p longFields) is never "chunked" alone, yet the parser
// frames the body by it all the same, so a long Transfer-Encoding or Content-Length is
// always in doubt.
bool ambiguousFraming(const Fields &fields, const std::vector<Request::LongField> &longFields) {
    for (const Request::LongField &f : longFields)
        if (iequals(f.Name, "Transfer-Encoding") || iequals(f.Name, "Content-Length"))
            return true;
    auto [first, last] = fields.equal_range(bhttp::field::transfer_encoding);
    if (first == last)
        return false;
    if (std::next(first) != last)
        return true;
    auto v = first->value();
    std::string_view value(v.data(), v.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    return !iequals(value, "chunked");
}

// False when the request names its host other than once: an HTTP/1.1 request must name
// it, and no request may name two, since a proxy in front and this server could then
// disagree on which host a request is for. HTTP/1.0 requests may go without.
bool hostIsUnambiguous(const Fields &fields, const std::vector<Request::LongField> &longFields,
                       unsigned version) {
    std::size_t hosts = fields.count(bhttp::field::host);
    for (const Request::LongField &f : longFields)
        hosts += iequals(f.Name, "Host") ? 1 : 0;
    return hosts == 1 || (hosts == 0 && version < 11);
}

// True when a line of \p head begins with a blank or a tab: a field line folded onto the
// next (obs-fold). Proxies join or split such lines in different ways, so a folded
// Transfer-Encoding or Content-Length could frame a body that a proxy in front passes on as
// a request of its own; folded heads are therefore refused, as RFC 7230 allows.
bool hasFoldedLine(std::string_view head) {
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();
         at = head.find("\r\n", at + 2))
        if (head[at + 2] == ' ' || head[at + 2] == '\t')
            return true;
    return false;
}

// One accepted connection: reads requests one after the other and answers each through
// itself as the ResponseWriter.
class Connection : public ResponseWriter, private BodySource {
  public:
    Connection(tcp::socket socket, const tcp::endpoint &peer, const Handler &handler)
        : socket_(std::move(socket)), handler_(handler), peer_(peerText(peer)) {
        req_.PeerHost = plainHost(peer);
        req_.PeerPort = peer.port();
    }

    void run();

    Fields &headers() override { return headers_; }
    void writeHead(int status) override;
    std::size_t write(std::string_view bytes, std::error_code &ec) override;
    // Checks that body bytes may go out now (writing the head with 200 first when none was
    // written) and gives how many of \p len the declared length still admits; sets \p ec
    // when none may go (a broken connection, a status without a body) or some are cut.
    std::uint64_t admitBody(std::uint64_t len, std::error_code &ec);
    std::uint64_t writeFile(int fd, std::uint64_t offset, std::uint64_t len,
                            std::error_code &ec) override;

  private:
    enum class Framing { Undecided, Length, Chunked, Close };

    std::size_t read(char *buf, std::size_t n, std::error_code &ec) override;

    bool readRequest();
    void readHead(boost::system::error_code &ec);
    void resetAnswer();
    void finishAnswer();
    void drainBody();
    void startStreaming(std::string_view more);
    void composeHead(std::string_view sniffData, std::optional<std::uint64_t> length);
    bool send(std::initializer_list<asio::const_buffer> buffers);
    bool sendBody(std::string_view bytes);
    void sendBare(std::string_view statusLine);
    void closeGracefully();

    tcp::socket socket_;
    const Handler &handler_;
    std::string peer_; // host:port, for diagnostics

    beast::flat_buffer in_;
    std::optional<RequestParser> parser_;
    Request req_;
    bool keepAlive_ = false;
    bool expectContinue_ = false;
    bool continueSent_ = false;
    bool bodyFailed_ = false;

    Fields headers_;
    std::string headText_; // the stage's headers, serialized when the head was written
    std::string out_;      // the head being composed
    std::string body_;     // body bytes held back
    std::string sniff_;    // first body bytes of a HEAD answer, for its Content-Type
    int status_ = 0;
    bool headWritten_ = false;
    bool headFlushed_ = false;
    bool isHead_ = false;
    bool bodyAllowed_ = true;
    bool hasType_ = false;
    bool hasDate_ = false;
    std::optional<std::uint64_t> declared_; // a Content-Length set by a stage
    Framing framing_ = Framing::Undecided;
    std::uint64_t written_ = 0; // body bytes accepted
    bool closeAfter_ = false;
    bool broken_ = false; // the client is gone: nothing more is written
};

bool Connection::send(std::initializer_list<asio::const_buffer> buffers) {
    if (broken_)
        return false;
    boost::system::error_code ec;
    asio::write(socket_, buffers, ec);
    if (ec) {
        broken_ = true;
        closeAfter_ = true;
        return false;
    }
    return true;
}

void Connection::sendBare(std::string_view statusLine) {
    std::string line(statusLine);
    line += "\r\n\r\n";
    send({asio::buffer(line)});
    closeGracefully();
}

// Closing with unread input makes the kernel reset the connection, which can destroy an
// answer still on its way; so stop sending, then read and drop for a short while.
void Connection::closeGracefully() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    int fd = socket_.native_handle();
    char scratch[16 * 1024];
    std::size_t dropped = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (dropped < 4 * MaxHeadBytes && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            break;
        ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
        if (n <= 0)
            break;
        dropped += static_cast<std::size_t>(n);
    }
    socket_.close(ec);
}

void Connection::resetAnswer() {
    headers_.clear();
    headText_.clear();
    body_.clear();
    sniff_.clear();
    status_ = 0;
    headWritten_ = headFlushed_ = false;
    hasType_ = hasDate_ = false;
    declared_.reset();
    framing_ = Framing::Undecided;
    written_ = 0;
    bodyAllowed_ = true;
    continueSent_ = bodyFailed_ = false;
}

// Reads the next request head into parser_, counting its bytes from the request line to
// the empty line: header_limit once more than MaxHeadBytes came without its end,
// end_of_stream when the peer closed before sending anything, partial_message when it
// closed inside a head. Empty lines before the request line are skipped, as RFC 7230 asks
// of servers (some clients send one after a POST body).
void Connection::readHead(boost::system::error_code &ec) {
    std::size_t taken = 0;  // head bytes the parser has consumed
    std::size_t blanks = 0; // line ends skipped before the request line
    for (;;) {
        if (taken == 0 && blanks <= MaxHeadBytes) {
            auto data = in_.cdata();
            const char *p = static_cast<const char *>(data.data());
            std::size_t n = 0;
            while (n < data.size() && (p[n] == '\r' || p[n] == '\n'))
                ++n;
            in_.consume(n);
            blanks += n;
        }
        if (in_.size() > 0) {
            std::size_t used = 0;
            try {
                used = parser_->put(in_.cdata(), ec);
            } catch (const std::length_error &) {
                ec = bhttp::error::header_limit;
                return;
            }
            // The byte after a consumed line end shows whether the line was folded; past the
            // head's empty line it is body.
            std::size_t seen = used + (used < in_.size() && !parser_->is_header_done() ? 1 : 0);
            if (hasFoldedLine({static_cast<const char *>(in_.cdata().data()), seen})) {
                ec = bhttp::error::bad_field;
                return;
            }
            in_.consume(used);
            taken += used;
            if (!ec && parser_->is_header_done()) {
                if (taken > MaxHeadBytes)
                    ec = bhttp::error::header_limit;
                return;
            }
            if (ec && ec != bhttp::error::need_more)
                return;
            ec = {};
            if (taken + in_.size() > MaxHeadBytes) {
                ec = bhttp::error::header_limit;
                return;
            }
        }
        std::size_t got = socket_.read_some(in_.prepare(16 * 1024), ec);
        in_.commit(got);
        if (!ec)
            continue;
        if (got > 0) {
            ec = {};
            continue;
        }
        if (ec == asio::error::eof)
            ec = taken == 0 && in_.size() == 0 ? bhttp::error::end_of_stream
                                               : bhttp::error::partial_message;
        return;
    }
}

// Reads the next request head. False when the connection is to end (the peer closed,
// or a bad request has been answered).
bool Connection::readRequest() {
    parser_.emplace();
    parser_->header_limit(MaxHeadBytes);
    parser_->body_limit(boost::none);
    boost::system::error_code ec;
    readHead(ec);
    if (ec == bhttp::error::header_limit) {
        sendBare("HTTP/1.1 413 Request Entity Too Large");
        return false;
    }
    if (ec == bhttp::error::end_of_stream)
        return false;
    if (ec && &ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category()) {
        sendBare("HTTP/1.1 400 Bad Request");
        return false;
    }
    if (ec)
        return false;

    auto &msg = parser_->get();
    parser_->InHead = false;
    unsigned version = msg.version();
    if (version / 10 != 1 || ambiguousFraming(msg, parser_->Long) ||
        !hostIsUnambiguous(msg, parser_->Long, version)) {
        sendBare("HTTP/1.1 400 Bad Request");
        return false;
    }
    auto method = msg.method_string();
    auto target = msg.target();
    req_.Method.assign(method.data(), method.size());
    req_.Target.assign(target.data(), target.size());
    req_.Version = version >= 11 ? 11 : 10;
    bool optionsStar = req_.Target == "*" && req_.Method == "OPTIONS";
    if (!optionsStar && !parseTarget(req_.Target, req_)) {
        sendBare("HTTP/1.1 400 Bad Request");
        return false;
    }
    if (optionsStar) {
        req_.Path = "*";
        req_.RawQuery.clear();
        req_.HasQuery = false;
    }
    keepAlive_ = msg.keep_alive();
    auto expectField = msg[bhttp::field::expect];
    std::string expect(expectField.data(), expectField.size());
    expectContinue_ = false;
    resetAnswer();
    req_.Form.reset();
    req_.Headers = std::move(static_cast<Fields &>(msg));
    req_.LongHeaders = std::move(parser_->Long);
    req_.Body = parser_->is_done() ? nullptr : static_cast<BodySource *>(this);
    isHead_ = req_.Method == "HEAD";
    // An HTTP/1.0 client knows no Transfer-Encoding; one that sends it frames faultily, so
    // the connection ends after this answer.
    closeAfter_ = !keepAlive_ ||
                  (req_.Version < 11 && req_.Headers.count(bhttp::field::transfer_encoding) != 0);

    if (!expect.empty()) {
        if (!iequals(expect, "100-continue")) {
            // An expectation this server cannot meet: answer 417 and end the connection.
            closeAfter_ = true;
            writeHead(417);
            finishAnswer();
            return false;
        }
        expectContinue_ = req_.Version >= 11;
    }
    return true;
}

void Connection::run() {
    for (;;) {
        if (!readRequest())
            break;
        // "OPTIONS *" asks about the server itself: an empty 200, no pipeline.
        bool optionsStar = req_.Method == "OPTIONS" && req_.Target == "*";
        try {
            if (!optionsStar)
                handler_(req_, *this);
        } catch (abi::__forced_unwind &) {
            throw;
        } catch (...) {
            std::string text = currentFailureText();
            logDiagnostic("http: failure serving " + peer_ + ": " + text + "\n" +
                          lastThrowStackText());
            // The answer ends here unsent: the client sees the connection close.
            boost::system::error_code ec;
            socket_.close(ec);
            return;
        }
        finishAnswer();
        if (broken_ || closeAfter_)
            break;
    }
    if (socket_.is_open())
        closeGracefully();
}

void Connection::writeHead(int status) {
    if (headWritten_) {
        logDiagnostic("http: superfluous writeHead call with status " + std::to_string(status) +
                      " (head already written with " + std::to_string(status_) + ")");
        return;
    }
    if (status < 100 || status > 999) {
        logDiagnostic("http: invalid status " + std::to_string(status) + ", answering 500");
        status = 500;
    }
    headWritten_ = true;
    status_ = status;
    bodyAllowed_ = bodyAllowedForStatus(status);
    // The head goes out later, so keep the headers as they stand now.
    for (const auto &field : headers_) {
        auto name = field.name_string();
        auto value = field.value();
        std::string_view n(name.data(), name.size()), v(value.data(), value.size());
        if (iequals(n, "Content-Length")) {
            std::uint64_t len = 0;
            auto [end, err] = std::from_chars(v.data(), v.data() + v.size(), len);
            if (err == std::errc() && end == v.data() + v.size() && !v.empty())
                declared_ = len;
            else
                logDiagnostic("http: invalid Content-Length \"" + std::string(v) + "\" dropped");
            continue;
        }
        if (iequals(n, "Transfer-Encoding"))
            continue; // framing is the server's to choose
        if (iequals(n, "Connection")) {
            if (hasToken(v, "close"))
                closeAfter_ = true;
            continue;
        }
        hasType_ = hasType_ || iequals(n, "Content-Type");
        hasDate_ = hasDate_ || iequals(n, "Date");
        std::size_t start = headText_.size();
        headText_.append(n).append(": ").append(v);
        // A line break in a value would start a header of its own: write it as a blank.
        for (std::size_t i = start; i < headText_.size(); ++i)
            if (headText_[i] == '\r' || headText_[i] == '\n')
                headText_[i] = ' ';
        headText_ += "\r\n";
    }
}

void Connection::composeHead(std::string_view sniffData, std::optional<std::uint64_t> length) {
    out_.clear();
    out_ += "HTTP/1.1 ";
    out_ += std::to_string(status_);
    out_ += ' ';
    std::string_view reason = statusText(status_);
    if (reason.empty())
        out_ += "status code " + std::to_string(status_);
    else
        out_ += reason;
    out_ += "\r\n";
    out_ += headText_;
    if (!hasDate_)
        out_.append("Date: ").append(httpDate()).append("\r\n");
    if (bodyAllowed_ && !hasType_)
        out_.append("Content-Type: ")
            .append(sniffContentType(sniffData.substr(0, SniffLength)))
            .append("\r\n");
    if (length)
        out_.append("Content-Length: ").append(std::to_string(*length)).append("\r\n");
    if (framing_ == Framing::Chunked)
        out_ += "Transfer-Encoding: chunked\r\n";
    if (closeAfter_ && req_.Version >= 11)
        out_ += "Connection: close\r\n";
    if (!closeAfter_ && req_.Version == 10)
        out_ += "Connection: keep-alive\r\n";
    out_ += "\r\n";
}

// The body outgrew what is held back, or a file follows: choose the framing, then send
// the head and the held-back bytes. \p more are the bytes about to follow, for sniffing.
void Connection::startStreaming(std::string_view more) {
    std::string sniffData;
    std::string_view sniffView = body_;
    if (body_.size() < SniffLength && !more.empty()) {
        sniffData = body_;
        sniffData.append(more.substr(0, SniffLength - body_.size()));
        sniffView = sniffData;
    }
    if (declared_)
        framing_ = Framing::Length;
    else if (req_.Version >= 11)
        framing_ = Framing::Chunked;
    else {
        framing_ = Framing::Close;
        closeAfter_ = true;
    }
    composeHead(sniffView, framing_ == Framing::Length ? declared_ : std::nullopt);
    headFlushed_ = true;
    if (!send({asio::buffer(out_)}))
        return;
    std::string held;
    held.swap(body_);
    sendBody(held);
    held.clear();
    body_.swap(held); // keep the capacity for the next answer
}

bool Connection::sendBody(std::string_view bytes) {
    if (bytes.empty())
        return !broken_;
    if (framing_ != Framing::Chunked)
        return send({asio::buffer(bytes.data(), bytes.size())});
    char size[24];
    auto [end, err] = std::to_chars(size, size + sizeof size - 2, bytes.size(), 16);
    (void)err;
    *end++ = '\r';
    *end++ = '\n';
    return send({asio::buffer(size, static_cast<std::size_t>(end - size)),
                 asio::buffer(bytes.data(), bytes.size()), asio::buffer("\r\n", 2)});
}

std::uint64_t Connection::admitBody(std::uint64_t len, std::error_code &ec) {
    ec.clear();
    if (broken_) {
        ec = std::make_error_code(std::errc::broken_pipe);
        return 0;
    }
    if (!headWritten_)
        writeHead(200);
    if (!bodyAllowed_) {
        ec = std::make_error_code(std::errc::operation_not_permitted);
        return 0;
    }
    if (declared_ && written_ + len > *declared_) {
        // Never more than the Content-Length the stage declared.
        len = *declared_ - written_;
        ec = std::make_error_code(std::errc::message_size);
    }
    return len;
}

std::size_t Connection::write(std::string_view bytes, std::error_code &ec) {
    bytes = bytes.substr(0, static_cast<std::size_t>(admitBody(bytes.size(), ec)));
    if (bytes.empty() && ec && ec != std::errc::message_size)
        return 0;
    written_ += bytes.size();
    if (isHead_) {
        if (sniff_.size() < SniffLength)
            sniff_.append(bytes.substr(0, SniffLength - sniff_.size()));
        return bytes.size();
    }
    if (!headFlushed_) {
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

std::uint64_t Connection::writeFile(int fd, std::uint64_t offset, std::uint64_t len,
                                    std::error_code &ec) {
    len = admitBody(len, ec);
    if (len == 0 && ec && ec != std::errc::message_size)
        return 0;
    if (isHead_) {
        // Only the first bytes matter, for the sniffed type; the length is counted.
        if (sniff_.size() < SniffLength && len > 0) {
            std::size_t want = std::min<std::uint64_t>(SniffLength - sniff_.size(), len);
            std::size_t at = sniff_.size();
            sniff_.resize(at + want);
            ssize_t got = ::pread(fd, sniff_.data() + at, want, static_cast<off_t>(offset));
            sniff_.resize(at + (got > 0 ? static_cast<std::size_t>(got) : 0));
        }
        written_ += len;
        return len;
    }
    // A small file goes into the held-back bytes, read there directly, to go out with
    // the head in one write; a larger one follows the head by sendfile(2).
    if (!headFlushed_ && body_.size() + len <= SmallFileLimit) {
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
        written_ += got;
        return got;
    }
    // Corked, the head and the file's first bytes leave in full segments, as nginx's
    // tcp_nopush does; uncorking at the end pushes out the rest at once.
    bool corked = false;
    int one = 1;
    if (!headFlushed_ && len > 0)
        corked =
            ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &one, sizeof one) == 0;
    struct Uncork {
        int fd;
        bool on;
        ~Uncork() {
            int zero = 0;
            if (on)
                ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &zero, sizeof zero);
        }
    } uncork{socket_.native_handle(), corked};
    if (!headFlushed_) {
        std::string first;
        if (!hasType_ && body_.size() < SniffLength) {
            first.resize(SniffLength - body_.size());
            ssize_t got = ::pread(fd, first.data(), first.size(), static_cast<off_t>(offset));
            first.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        }
        startStreaming(first);
    }
    if (len == 0 || broken_)
        return 0;
    char size[24];
    if (framing_ == Framing::Chunked) {
        auto [end, err] = std::to_chars(size, size + sizeof size - 2, len, 16);
        (void)err;
        *end++ = '\r';
        *end++ = '\n';
        if (!send({asio::buffer(size, static_cast<std::size_t>(end - size))})) {
            ec = std::make_error_code(std::errc::broken_pipe);
            return 0;
        }
    }
    off_t pos = static_cast<off_t>(offset);
    std::uint64_t done = 0;
    while (done < len) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len - done, 1 << 30));
        ssize_t n = ::sendfile(socket_.native_handle(), fd, &pos, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The promised bytes cannot all come: the framing is broken, so end the
            // connection after this answer.
            ec = n < 0 ? std::error_code(errno, std::system_category())
                       : std::make_error_code(std::errc::io_error);
            broken_ = true;
            closeAfter_ = true;
            written_ += done;
            return done;
        }
        done += static_cast<std::uint64_t>(n);
    }
    written_ += done;
    if (framing_ == Framing::Chunked && !send({asio::buffer("\r\n", 2)}))
        ec = std::make_error_code(std::errc::broken_pipe);
    return done;
}

// Reads the request body for a stage; sends "100 Continue" first when the client waits
// for it and no answer has begun.
std::size_t Connection::read(char *buf, std::size_t n, std::error_code &ec) {
    ec.clear();
    if (n == 0 || parser_->is_done())
        return 0;
    if (bodyFailed_) {
        ec = std::make_error_code(std::errc::io_error);
        return 0;
    }
    if (expectContinue_ && !continueSent_ && !headFlushed_) {
        continueSent_ = true;
        static constexpr std::string_view Continue = "HTTP/1.1 100 Continue\r\n\r\n";
        boost::system::error_code wec;
        asio::write(socket_, asio::buffer(Continue.data(), Continue.size()), wec);
    }
    auto &body = parser_->get().body();
    for (;;) {
        body.data = buf;
        body.size = n;
        body.more = true;
        boost::system::error_code rec;
        bhttp::read_some(socket_, in_, *parser_, rec);
        if (rec == bhttp::error::need_buffer)
            rec = {};
        std::size_t got = n - body.size;
        body.data = nullptr;
        body.size = 0;
        if (rec) {
            bodyFailed_ = true;
            closeAfter_ = true;
            ec = std::make_error_code(std::errc::io_error);
            return got;
        }
        if (got > 0 || parser_->is_done())
            return got;
    }
}

// An unread body would be taken for the next request: read and drop a small remainder,
// or close the connection after the answer.
void Connection::drainBody() {
    if (req_.Body == nullptr || parser_->is_done() || closeAfter_)
        return;
    if (bodyFailed_ || (expectContinue_ && !continueSent_)) {
        // The client holds the body back until told to send it: do not wait for it.
        closeAfter_ = true;
        return;
    }
    auto length = parser_->content_length_remaining();
    if (length && *length > DrainLimit) {
        closeAfter_ = true;
        return;
    }
    char scratch[8192];
    std::size_t dropped = 0;
    while (dropped <= DrainLimit && !parser_->is_done()) {
        std::error_code ec;
        std::size_t n = read(scratch, sizeof scratch, ec);
        if (ec || n == 0)
            break;
        dropped += n;
    }
    if (!parser_->is_done())
        closeAfter_ = true;
}

void Connection::finishAnswer() {
    if (!headWritten_)
        writeHead(200);
    if (!headFlushed_)
        drainBody();
    if (broken_)
        return;
    if (!headFlushed_) {
        // The whole body is known: frame it by its length.
        headFlushed_ = true;
        std::optional<std::uint64_t> length;
        if (bodyAllowed_) {
            if (declared_)
                length = declared_;
            else if (!isHead_ || written_ > 0)
                length = written_;
        }
        framing_ = Framing::Length;
        if (!isHead_ && declared_ && written_ < *declared_)
            closeAfter_ = true; // the declared length is never reached
        composeHead(isHead_ ? std::string_view(sniff_) : std::string_view(body_), length);
        if (isHead_ || !bodyAllowed_) {
            send({asio::buffer(out_)});
            return;
        }
        send({asio::buffer(out_), asio::buffer(body_)});
        return;
    }
    drainBody();
    if (framing_ == Framing::Chunked)
        send({asio::buffer("0\r\n\r\n", 5)});
    if (framing_ == Framing::Length && written_ < declared_.value_or(0))
        closeAfter_ = true;
}

void setSocketOptions(tcp::socket &socket) {
    int fd = socket.native_handle();
    int one = 1;
    int period = 180; // keep-alive probes every 3 minutes
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

bool isTemporaryAcceptError(const boost::system::error_code &ec) {
    switch (ec.value()) {
    case EINTR:
    case ECONNABORTED:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENONET:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
    case ETIMEDOUT:
        return ec.category() == boost::system::system_category();
    default:
        return false;
    }
}

// The body of a connection's thread: serves it, and reports a failure that escaped.
void serveAccepted(tcp::socket socket, const tcp::endpoint &peer, const Handler &handler) {
    try {
        Connection(std::move(socket), peer, handler).run();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        logDiagnostic("http: failure on the connection of " + peerText(peer) + ": " +
                      currentFailureText() + "\n" + lastThrowStackText());
    }
}

} // namespace

void logDiagnostic(std::string_view text) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char stamp[32];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line(stamp, n);
    line += text;
    if (line.back() != '\n')
        line += '\n';
    writeAll(STDERR_FILENO, line);
}

struct Server::State {
    explicit State(Handler h) : handler(std::move(h)), acceptor(context) {}
    Handler handler;
    asio::io_context context;
    tcp::acceptor acceptor;
    std::atomic<bool> stopping{false};
    ConnectionObserver *observer = nullptr;
};

Server::Server(Handler handler) : state_(std::make_shared<State>(std::move(handler))) {}

Server::~Server() {
    boost::system::error_code ec;
    state_->acceptor.close(ec);
}

namespace {
// Binds the opened acceptor \p acc (when \p ec is clear) to \p where and puts it to
// listen; on any failure the acceptor is closed again.
std::error_code bindAndListen(tcp::acceptor &acc, const tcp::endpoint &where,
                              boost::system::error_code ec) {
    if (!ec)
        acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acc.bind(where, ec);
    if (!ec)
        acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        boost::system::error_code ignored;
        acc.close(ignored);
    }
    return ec;
}
} // namespace

std::error_code Server::listen(std::uint16_t port) {
    // Writing to a client that went away must fail as an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    auto &acc = state_->acceptor;
    boost::system::error_code ec;
    tcp::endpoint where(asio::ip::address_v6::any(), port);
    acc.open(tcp::v6(), ec);
    if (!ec) {
        acc.set_option(asio::ip::v6_only(false), ec);
    } else {
        // No IPv6 on this host: listen on IPv4 alone.
        where = tcp::endpoint(asio::ip::address_v4::any(), port);
        acc.open(tcp::v4(), ec);
    }
    return bindAndListen(acc, where, ec);
}

std::error_code Server::listen(std::string_view host, std::uint16_t port) {
    std::signal(SIGPIPE, SIG_IGN);
    boost::system::error_code ec;
    auto address = asio::ip::make_address(std::string(host), ec);
    if (ec)
        return std::make_error_code(std::errc::invalid_argument);
    tcp::endpoint where(address, port);
    state_->acceptor.open(where.protocol(), ec);
    return bindAndListen(state_->acceptor, where, ec);
}

void Server::setObserver(ConnectionObserver *observer) { state_->observer = observer; }

std::uint16_t Server::port() const {
    boost::system::error_code ec;
    auto ep = state_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

std::error_code Server::run() {
    std::chrono::milliseconds delay{0};
    for (;;) {
        tcp::socket socket(state_->context);
        tcp::endpoint peer;
        boost::system::error_code ec;
        state_->acceptor.accept(socket, peer, ec);
        if (state_->stopping)
            return {};
        if (ec) {
            if (!isTemporaryAcceptError(ec))
                return ec;
            delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(delay * 2, std::chrono::milliseconds(1000));
            logDiagnostic("http: accept error: " + ec.message() + "; retrying in " +
                          std::to_string(delay.count()) + "ms");
            std::this_thread::sleep_for(delay);
            continue;
        }
        delay = std::chrono::milliseconds(0);
        setSocketOptions(socket);
        std::string peerName = peerText(peer);
        try {
            std::thread(
                [state = state_, peer](tcp::socket s) {
                    if (state->observer)
                        state->observer->connectionOpened();
                    serveAccepted(std::move(s), peer, state->handler);
                    if (state->observer)
                        state->observer->connectionClosed();
                },
                std::move(socket))
                .detach();
        } catch (const std::system_error &e) {
            logDiagnostic("http: cannot start a thread for " + peerName + ": " + e.what() +
                          "; connection closed");
        }
    }
}

void Server::stop() {
    state_->stopping = true;
    // Shutting the listening socket down wakes a blocked accept.
    ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
}

void serveConnection(int fd, std::string_view peerHost, std::uint16_t peerPort,
                     const Handler &handler) {
    // Blocking calls only: the context is never run, so one serves every caller.
    static asio::io_context context;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(std::string(peerHost), ec);
    tcp::endpoint peer(address, peerPort);
    tcp::socket socket(context);
    if (!ec)
        socket.assign(peer.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        throw std::system_error(ec, "http: cannot take over the connection");
    }
    serveAccepted(std::move(socket), peer, handler);
}

std::error_code serve(std::uint16_t port, Handler handler) {
    Server server(std::move(handler));
    if (auto ec = server.listen(port))
        return ec;
    return server.run();
}

} // namespace qiro::http
