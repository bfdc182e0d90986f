#pragma once

#include "http/connection_observer.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>

namespace qiro::http {

/// Runs one request: reads what it needs from the request, answers through the writer.
/// Called on the connection's coroutine; a failure it throws closes that connection.
using Handler = std::function<void(Request &, ResponseWriter &)>;

/// The largest request head read: 1 MiB plus 4 KiB of slack. A longer head is answered
/// with the bare "HTTP/1.1 413 Request Entity Too Large" and the connection closed.
inline constexpr std::size_t MaxHeadBytes = 1048576 + 4096;

/// An HTTP/1.1 server: one dual-stack listening socket on every interface, event loops
/// that serve each accepted connection on a coroutine of its own (a thread of control that
/// costs a stack, not a thread), persistent connections, no time-outs. Handlers run on the
/// connection's coroutine; what may block goes to runBlocking (http/blocking.hpp).
class Server {
  public:
    explicit Server(Handler handler);
    /// Stops accepting, shuts down every connection still open and lets each end as it
    /// does when its client goes away (work of theirs on the blocking pool runs to its
    /// end), then joins the loops' and the pool's threads. Call once run() has returned,
    /// or without having called it.
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    /// Opens the listening socket on every local address at \p port (0 picks a free one).
    /// Returns the socket's error when it cannot be opened, bound or put to listen.
    std::error_code listen(std::uint16_t port);
    /// Opens the listening socket on the one address \p host (IPv4 dotted or IPv6 text,
    /// without brackets) at \p port. The socket's error, or invalid_argument for a host
    /// that is no IP address.
    std::error_code listen(std::string_view host, std::uint16_t port);
    /// Tells \p observer (may be null; it must outlive the server) of every connection
    /// accepted from now on. Call before run().
    void setObserver(ConnectionObserver *observer);
    /// Serves connections on \p loops event loops, each a thread of its own (0, the
    /// default: one per CPU the process may run on). Call before run().
    void setLoops(std::size_t loops);
    /// Runs the handlers' blocking work (runBlocking) on \p threads threads (default 32).
    /// Call before run().
    void setBlockingThreads(std::size_t threads);
    /// Work handed to runBlocking that waits longer than \p limit for one of those threads
    /// is not run (runBlocking says so); default: no limit. Call before run().
    void setBlockingWait(std::chrono::milliseconds limit);
    /// The port listened on, once listen() succeeded.
    std::uint16_t port() const;
    /// Accepts connections until accepting fails for good, and returns that error;
    /// temporary errors are retried after a pause growing up to 1 s. After stop(),
    /// returns no error.
    std::error_code run();
    /// Makes run() return; callable from any thread. Connections already accepted go on
    /// until the server is destroyed.
    void stop();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

/// Serves the connected stream socket \p fd on the calling thread, exactly as an accepted
/// connection from \p peerHost:\p peerPort is served, until the connection ends; takes
/// \p fd over and closes it. A failure escaping \p handler is written to standard error
/// and ends the connection, as on the server. For driving the server from one process
/// (a socketpair in tests and fuzzing). Throws std::system_error when \p fd cannot be
/// taken over or \p peerHost is no IP address.
void serveConnection(int fd, std::string_view peerHost, std::uint16_t peerPort,
                     const Handler &handler);

/// Listens on \p port and serves \p handler; returns only with the error that ended
/// serving (the port taken, or accepting failed for good).
std::error_code serve(std::uint16_t port, Handler handler);

} // namespace qiro::http
