#pragma once

// One accepted connection: the loop that reads a request, runs the handler on it and
// completes the answer, until the connection ends. Internal to the server.

#include "http/request_reader.hpp"
#include "http/response_framer.hpp"
#include "http/server.hpp"
#include "http/wire.hpp"

namespace qiro::http {

/// Serves \p socket, accepted from \p peer, on the calling thread until the connection
/// ends; a failure escaping \p handler or the connection itself is written to standard
/// error with its stack and ends the connection. \p yield, when given, is the coroutine
/// this runs on (on an event loop), and \p pool where its handlers' blocking work goes.
/// \p stack, when known, is the coroutine's stack.
void serveAccepted(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint &peer,
                   const Handler &handler, boost::asio::yield_context *yield = nullptr,
                   BlockingPool *pool = nullptr, StackSpan stack = {});

/// The requests of one connection, served one after the other.
class Connection : private BodySource, private IdleRelease {
  public:
    Connection(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint &peer,
               const Handler &handler, boost::asio::yield_context *yield, BlockingPool *pool,
               StackSpan stack);

    /// Serves requests until the peer closes, a request is refused, or an answer ends
    /// the connection.
    void run();

  private:
    // The request's body, as the handler reads it.
    std::size_t read(char *buf, std::size_t n, std::error_code &ec) override;
    // Between requests: the buffers and the last request's fields.
    void releaseWhileIdle() override;

    Wire wire_;
    const Handler &handler_;
    std::string peer_; // host:port, for diagnostics
    Request req_;
    RequestReader reader_;
    ResponseFramer framer_;
};

} // namespace qiro::http
