#include "http/request_reader.hpp"

#include "http/server.hpp"
#include "text/ascii.hpp"
#include "text/percent.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <iterator>
#include <stdexcept>

namespace qiro::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// An unread request body up to this size is read and dropped to keep the connection;
// a longer one closes it after the answer.
constexpr std::size_t DrainLimit = 256 * 1024;

// What one read of a head asks for.
constexpr std::size_t ReadChunk = 16 * 1024;

// Read buffers of ReadChunk bytes kept per thread for its next reads.
constexpr std::size_t SpareReadBuffers = 8;

struct SpareReadBufferList {
    void *Buffers[SpareReadBuffers];
    std::size_t Count = 0;
    ~SpareReadBufferList() {
        while (Count > 0)
            ::operator delete(Buffers[--Count]);
    }
};

SpareReadBufferList &spareReadBuffers() {
    thread_local SpareReadBufferList list;
    return list;
}

// Beast's header set holds at most 65533 bytes per name and value; a longer field of a
// head within the limit goes beside it, into Request::LongHeaders.
constexpr std::size_t FieldsPartLimit = 65533;

using text::trimBlanks;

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
    if (path.empty()) {
        req.Path = "/";
        return true;
    }
    return text::percentDecode(path, req.Path);
}

// True when the request's Transfer-Encoding leaves its framing in doubt: anything but one
// field naming "chunked" alone could be read otherwise by a proxy in front of us. A field
// too long for the header set (\p longFields) is never "chunked" alone, yet the parser
// frames the body by it all the same, so a long Transfer-Encoding or Content-Length is
// always in doubt.
bool ambiguousFraming(const Fields &fields, const std::vector<Request::LongField> &longFields) {
    for (const Request::LongField &f : longFields)
        if (beast::iequals(f.Name, "Transfer-Encoding") || beast::iequals(f.Name, "Content-Length"))
            return true;
    auto [first, last] = fields.equal_range(bhttp::field::transfer_encoding);
    if (first == last)
        return false;
    if (std::next(first) != last)
        return true;
    // Compared whole, not as a token list: "chunked" with anything beside it is refused.
    auto v = first->value();
    return !beast::iequals(trimBlanks({v.data(), v.size()}), "chunked");
}

// False when the request names its host other than once: an HTTP/1.1 request must name
// it, and no request may name two, since a proxy in front and this server could then
// disagree on which host a request is for. HTTP/1.0 requests may go without.
bool hostIsUnambiguous(const Fields &fields, const std::vector<Request::LongField> &longFields,
                       unsigned version) {
    std::size_t hosts = fields.count(bhttp::field::host);
    for (const Request::LongField &f : longFields)
        hosts += beast::iequals(f.Name, "Host") ? 1 : 0;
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

} // namespace

void *takeReadBuffer(std::size_t n) {
    SpareReadBufferList &spare = spareReadBuffers();
    if (n == ReadChunk && spare.Count > 0)
        return spare.Buffers[--spare.Count];
    return ::operator new(n);
}

void giveReadBuffer(void *p, std::size_t n) noexcept {
    SpareReadBufferList &spare = spareReadBuffers();
    if (n == ReadChunk && spare.Count < SpareReadBuffers) {
        spare.Buffers[spare.Count++] = p;
        return;
    }
    ::operator delete(p);
}

void RequestParser::on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                                  beast::error_code &ec) {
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

// Reads the next request head into parser_, counting its bytes from the request line to
// the empty line: header_limit once more than MaxHeadBytes came without its end,
// end_of_stream when the peer closed before sending anything, partial_message when it
// closed inside a head. Empty lines before the request line are skipped, as RFC 7230 asks
// of servers (some clients send one after a POST body).
void RequestReader::readHead(boost::system::error_code &ec) {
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
        auto space = in_.prepare(ReadChunk);
        std::size_t got = 0;
        if (taken == 0 && in_.size() == 0) {
            // Nothing of the next request yet: the loop reads it into this buffer when it
            // comes. A connection that waits long gives its buffers back, this one
            // included, and waits holding no space.
            got = wire_.readIdle(space.data(), space.size(), idle_, ec);
            if (ec == asio::error::would_block) {
                in_.shrink_to_fit();
                wire_.waitIdle(idle_);
                ec = {};
                continue;
            }
        } else {
            got = wire_.readSome(space.data(), space.size(), ec);
        }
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

RequestReader::Outcome RequestReader::readRequest(Request &req) {
    parser_.emplace();
    parser_->header_limit(MaxHeadBytes);
    parser_->body_limit(boost::none);
    boost::system::error_code ec;
    readHead(ec);
    if (ec == bhttp::error::header_limit) {
        wire_.sendBare("HTTP/1.1 413 Request Entity Too Large");
        return Outcome::Ended;
    }
    if (ec == bhttp::error::end_of_stream)
        return Outcome::Ended;
    if (ec && &ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category()) {
        wire_.sendBare("HTTP/1.1 400 Bad Request");
        return Outcome::Ended;
    }
    if (ec)
        return Outcome::Ended;

    auto &msg = parser_->get();
    parser_->InHead = false;
    unsigned version = msg.version();
    if (version / 10 != 1 || ambiguousFraming(msg, parser_->Long) ||
        !hostIsUnambiguous(msg, parser_->Long, version)) {
        wire_.sendBare("HTTP/1.1 400 Bad Request");
        return Outcome::Ended;
    }
    auto method = msg.method_string();
    auto target = msg.target();
    req.Method.assign(method.data(), method.size());
    req.Target.assign(target.data(), target.size());
    req.Version = version >= 11 ? 11 : 10;
    bool optionsStar = req.Target == "*" && req.Method == "OPTIONS";
    if (!optionsStar && !parseTarget(req.Target, req)) {
        wire_.sendBare("HTTP/1.1 400 Bad Request");
        return Outcome::Ended;
    }
    if (optionsStar) {
        req.Path = "*";
        req.RawQuery.clear();
        req.HasQuery = false;
    }
    bool keepAlive = msg.keep_alive();
    auto expectField = msg[bhttp::field::expect];
    std::string expect(expectField.data(), expectField.size());
    expectContinue_ = false;
    continueSent_ = bodyFailed_ = false;
    req.headers() = std::move(static_cast<Fields &>(msg));
    req.LongHeaders = std::move(parser_->Long);
    hasBody_ = !parser_->is_done();
    req.Body = hasBody_ ? &body_ : nullptr;
    // An HTTP/1.0 client knows no Transfer-Encoding; one that sends it frames faultily, so
    // the connection ends after this answer.
    wire_.CloseAfter = !keepAlive || (req.Version < 11 &&
                                      req.headers().count(bhttp::field::transfer_encoding) != 0);

    if (!expect.empty()) {
        if (!beast::iequals(expect, "100-continue")) {
            // An expectation this server cannot meet: answer 417 and end the connection.
            wire_.CloseAfter = true;
            return Outcome::ExpectationFailed;
        }
        expectContinue_ = req.Version >= 11;
    }
    return Outcome::Ready;
}

std::size_t RequestReader::readBody(char *buf, std::size_t n, std::error_code &ec,
                                    bool mayContinue) {
    ec.clear();
    if (n == 0 || parser_->is_done())
        return 0;
    if (bodyFailed_) {
        ec = std::make_error_code(std::errc::io_error);
        return 0;
    }
    if (expectContinue_ && !continueSent_ && mayContinue) {
        continueSent_ = true;
        static constexpr std::string_view Continue = "HTTP/1.1 100 Continue\r\n\r\n";
        wire_.send({asio::buffer(Continue.data(), Continue.size())});
    }
    auto &body = parser_->get().body();
    for (;;) {
        body.data = buf;
        body.size = n;
        body.more = true;
        boost::system::error_code rec;
        WireReader stream{wire_};
        bhttp::read_some(stream, in_, *parser_, rec);
        if (rec == bhttp::error::need_buffer)
            rec = {};
        std::size_t got = n - body.size;
        body.data = nullptr;
        body.size = 0;
        if (rec) {
            bodyFailed_ = true;
            wire_.CloseAfter = true;
            ec = std::make_error_code(std::errc::io_error);
            return got;
        }
        if (got > 0 || parser_->is_done())
            return got;
    }
}

void RequestReader::releaseBuffer() {
    if (in_.size() == 0)
        in_.shrink_to_fit();
}

void RequestReader::drainBody() {
    if (!hasBody_ || parser_->is_done() || wire_.CloseAfter)
        return;
    if (bodyFailed_ || (expectContinue_ && !continueSent_)) {
        // The client holds the body back until told to send it: do not wait for it.
        wire_.CloseAfter = true;
        return;
    }
    auto length = parser_->content_length_remaining();
    if (length && *length > DrainLimit) {
        wire_.CloseAfter = true;
        return;
    }
    char scratch[8192];
    std::size_t dropped = 0;
    while (dropped <= DrainLimit && !parser_->is_done()) {
        std::error_code ec;
        // Never a "100 Continue" here: a client still waiting for one was handled above.
        std::size_t n = readBody(scratch, sizeof scratch, ec, false);
        if (ec || n == 0)
            break;
        dropped += n;
    }
    if (!parser_->is_done())
        wire_.CloseAfter = true;
}

} // namespace qiro::http
