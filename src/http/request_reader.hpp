#pragma once

// The reading half of a connection: request heads, with the framing checks that refuse
// what a proxy in front could read otherwise, and request bodies. Internal to the server.

#include "http/fields.hpp"
#include "http/request.hpp"
#include "http/wire.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <optional>
#include <system_error>
#include <vector>

namespace qiro::http {

/// Where the read buffers of the calling thread's connections come from. A connection
/// that waits for its next request gives its buffer back (a few are kept for the thread's
/// next reads), so that idle connections hold none and busy ones take one without
/// allocating.
void *takeReadBuffer(std::size_t n);
void giveReadBuffer(void *p, std::size_t n) noexcept;

/// The allocator of the read buffers: takeReadBuffer and giveReadBuffer.
template <class T> struct ReadBufferAllocator {
    using value_type = T;
    ReadBufferAllocator() = default;
    template <class U> ReadBufferAllocator(const ReadBufferAllocator<U> &) {}
    T *allocate(std::size_t n) { return static_cast<T *>(takeReadBuffer(n * sizeof(T))); }
    void deallocate(T *p, std::size_t n) noexcept { giveReadBuffer(p, n * sizeof(T)); }
    template <class U> bool operator==(const ReadBufferAllocator<U> &) const { return true; }
    template <class U> bool operator!=(const ReadBufferAllocator<U> &) const { return false; }
};

/// Beast's request parser, keeping the header fields too long for Fields beside them.
class RequestParser : public boost::beast::http::request_parser<boost::beast::http::buffer_body> {
  public:
    std::vector<Request::LongField> Long;
    bool InHead = true; ///< fields after the head are trailers, which are dropped

  private:
    void on_field_impl(boost::beast::http::field f, boost::beast::string_view name,
                       boost::beast::string_view value, boost::beast::error_code &ec) override;
};

/// Reads the requests of one connection, one after the other, from its Wire.
class RequestReader {
  public:
    /// Reads from \p wire; the requests it fills in name \p body as their body source.
    /// While the connection waits for its next request, \p idle may be told to give its
    /// memory back (Wire::waitIdle).
    RequestReader(Wire &wire, BodySource &body, IdleRelease &idle)
        : wire_(wire), body_(body), idle_(idle) {}

    enum class Outcome {
        Ready, ///< \p req holds the next request
        Ended, ///< the peer closed, or a bad head was answered and the connection closed
        ExpectationFailed, ///< \p req holds a request whose Expect cannot be met: answer 417
    };

    /// Reads the next request head into \p req (its peer fields are left as they are) and
    /// sets the wire's CloseAfter for it. A head over MaxHeadBytes is answered "413", a
    /// malformed or ambiguously framed one "400", bare, and the connection closed.
    Outcome readRequest(Request &req);

    /// Reads up to \p n body bytes of the current request into \p buf; sends
    /// "100 Continue" first when the client waits for it and \p mayContinue (no answer
    /// has begun). Returns 0 at the end of the body; a failure sets \p ec, and the wire's
    /// CloseAfter, for good.
    std::size_t readBody(char *buf, std::size_t n, std::error_code &ec, bool mayContinue);

    /// An unread body would be taken for the next request: reads and drops a small
    /// remainder, or sets the wire's CloseAfter.
    void drainBody();

    /// Frees the read buffer when it holds nothing; between requests only.
    void releaseBuffer();


  private:
    void readHead(boost::system::error_code &ec);

    Wire &wire_;
    BodySource &body_;
    IdleRelease &idle_;
    boost::beast::basic_flat_buffer<ReadBufferAllocator<char>> in_;
    std::optional<RequestParser> parser_;
    bool hasBody_ = false;
    bool expectContinue_ = false;
    bool continueSent_ = false;
    bool bodyFailed_ = false;
};

} // namespace qiro::http
