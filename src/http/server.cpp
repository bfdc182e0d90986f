/*
 * Opens a listening socket, accepts in a blocking loop and runs serveAccepted for each connection
 * on a detached thread. The handler, acceptor, stop flag and observer sit in one State that the
 * server and its connection threads own together, so a thread can go on after the Server object is
 * gone. A listen() has to succeed before run() can accept. serveConnection enters the same serving
 * path with a descriptor its caller already holds and uses no listener.
 */
#include "http/server.hpp"

#include "http/connection.hpp"
#include "http/diagnostic.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

// The listener: accepts connections and gives each a thread of its own
// (http/connection.cpp serves it).

namespace qiro::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The results are ignored, so a connection that refuses an option is still served. TCP_NODELAY
// keeps small writes from waiting until earlier ones are acknowledged.
void setSocketOptions(tcp::socket &socket) {
    int fd = socket.native_handle();
    int one = 1;
    // Used both as the idle time before the first probe and as the gap between probes.
    int period = 180; // keep-alive probes every 3 minutes
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

// Tells run() whether to pause and try again. The listed errors concern a single connection or
// network state (ECONNABORTED) or a shortage that may pass (EMFILE, ENOBUFS); any other value ends
// run().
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
        // The numbers above are errno values, so an equal number from another error category must
        // not match.
        return ec.category() == boost::system::system_category();
    default:
        return false;
    }
}

} // namespace

// The order of the fields matters: Acceptor is built on Context, so Context has to be constructed
// before it and destroyed after it.
struct Server::State {
    explicit State(Handler h) : OnRequest(std::move(h)), Acceptor(Context) {}
    Handler OnRequest;
    asio::io_context Context;
    tcp::acceptor Acceptor;
    // Atomic because stop() sets it while run() reads it on another thread.
    std::atomic<bool> Stopping{false};
    ConnectionObserver *Observer = nullptr;
};

Server::Server(Handler handler) : state_(std::make_shared<State>(std::move(handler))) {}

Server::~Server() {
    // Passing an error code keeps close() from throwing out of the destructor.
    boost::system::error_code ec;
    state_->Acceptor.close(ec);
}

namespace {
// Binds the opened acceptor \p acc (when \p ec is clear) to \p where and puts it to
// listen; on any failure the acceptor is closed again.
std::error_code bindAndListen(tcp::acceptor &acc, const tcp::endpoint &where,
                              boost::system::error_code ec) {
    // Each step runs only while ec is clear, so the first error is the one returned. The address
    // option has to be set before bind to have an effect on it.
    if (!ec)
        acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acc.bind(where, ec);
    if (!ec)
        acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        // A separate code, so that closing does not overwrite the error to be returned.
        boost::system::error_code ignored;
        acc.close(ignored);
    }
    return ec;
}
} // namespace

std::error_code Server::listen(std::uint16_t port) {
    // Writing to a client that went away must fail as an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    auto &acc = state_->Acceptor;
    boost::system::error_code ec;
    tcp::endpoint where(asio::ip::address_v6::any(), port);
    acc.open(tcp::v6(), ec);
    if (!ec) {
        // Has to come before bind. With the option off, IPv4 clients arrive as mapped addresses
        // (::ffff:a.b.c.d), which plainHost turns back.
        acc.set_option(asio::ip::v6_only(false), ec);
    } else {
        // No IPv6 on this host: listen on IPv4 alone.
        where = tcp::endpoint(asio::ip::address_v4::any(), port);
        // This open overwrites ec, so the failed IPv6 attempt is not reported when IPv4 works.
        acc.open(tcp::v4(), ec);
    }
    return bindAndListen(acc, where, ec);
}

std::error_code Server::listen(std::string_view host, std::uint16_t port) {
    std::signal(SIGPIPE, SIG_IGN);
    boost::system::error_code ec;
    // Parses address text only and looks up no names, so "localhost" gives invalid_argument.
    auto address = asio::ip::make_address(std::string(host), ec);
    if (ec)
        return std::make_error_code(std::errc::invalid_argument);
    tcp::endpoint where(address, port);
    state_->Acceptor.open(where.protocol(), ec);
    return bindAndListen(state_->Acceptor, where, ec);
}

void Server::setObserver(ConnectionObserver *observer) { state_->Observer = observer; }

std::uint16_t Server::port() const {
    boost::system::error_code ec;
    // Asks the socket itself, so after listen(0) this is the port the system picked; 0 when there
    // is no open socket to ask.
    auto ep = state_->Acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

std::error_code Server::run() {
    std::chrono::milliseconds delay{0};
    for (;;) {
        tcp::socket socket(state_->Context);
        tcp::endpoint peer;
        boost::system::error_code ec;
        state_->Acceptor.accept(socket, peer, ec);
        // Tested before ec, because the accept that stop() wakes may report an error that must not
        // be returned.
        if (state_->Stopping)
            return {};
        if (ec) {
            if (!isTemporaryAcceptError(ec))
                return ec;
            // Successive failures wait 5, 10, 20 and so on up to 640 ms, then 1000 ms each time.
            // Without the pause, a lasting shortage such as EMFILE would make this loop spin.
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
            // The lambda holds its own reference to State, which keeps the handler and the
            // io_context alive while it serves. The socket is moved in, so the thread owns the
            // connection.
            std::thread(
                [state = state_, peer](tcp::socket s) {
                    if (state->Observer)
                        state->Observer->connectionOpened();
                    serveAccepted(std::move(s), peer, state->OnRequest);
                    if (state->Observer)
                        state->Observer->connectionClosed();
                },
                std::move(socket))
                .detach();
        } catch (const std::system_error &e) {
            // No thread took the socket over, so its destruction closes the connection; the loop
            // goes on accepting.
            logDiagnostic("http: cannot start a thread for " + peerName + ": " + e.what() +
                          "; connection closed");
        }
    }
}

void Server::stop() {
    // Set before the shutdown, so that the accept it wakes already finds the flag.
    state_->Stopping = true;
    // Shutting the listening socket down wakes a blocked accept.
    ::shutdown(state_->Acceptor.native_handle(), SHUT_RDWR);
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
    // The descriptor belongs to this function even on failure: the socket has not taken it, so it
    // is closed here before the throw.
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
