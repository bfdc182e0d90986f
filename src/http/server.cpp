#include "http/server.hpp"

#include "http/blocking.hpp"
#include "http/connection.hpp"
#include "http/diagnostic.hpp"
#include "http/failure_text.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <thread>

// The listener: accepts connections and gives each a coroutine of its own on one of the
// event loops (http/connection.cpp serves it).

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

// How many event loops serve connections: one per CPU the process may run on.
std::size_t loopsToRun() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// The stack of each connection's coroutine, with a guard page below it. Deep enough for
// the request chain and the template engine with a wide margin (docs/design/http.md);
// only the pages a connection touches take memory.
constexpr std::size_t CoroutineStackBytes = 256 * 1024;

// What a coroutine is started with: its socket, and the span of its stack as the stack's
// allocator reports it, so that an idle connection can give the unused pages back.
struct CoroutineStart {
    explicit CoroutineStart(tcp::socket s) : Socket(std::move(s)) {}
    tcp::socket Socket;
    StackSpan Stack;
};

// Boost.Context's stack with a guard page, telling \p Start where it lies.
struct RecordedStack {
    boost::context::protected_fixedsize_stack Inner;
    std::shared_ptr<CoroutineStart> Start;

    // NOLINTBEGIN(readability-identifier-naming): the names the stack concept asks for
    boost::context::stack_context allocate() {
        boost::context::stack_context sc = Inner.allocate();
        char *top = static_cast<char *>(sc.sp);
        // The lowest page of the mapping is the guard page.
        Start->Stack = {top - sc.size + static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), top};
        return sc;
    }
    void deallocate(boost::context::stack_context &sc) noexcept { Inner.deallocate(sc); }
    // NOLINTEND(readability-identifier-naming)
};

} // namespace

// One event loop: its context, kept running while it has no work until the server closes
// it, and the thread that runs it.
struct EventLoop {
    asio::io_context Context{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> Guard{
        asio::make_work_guard(Context)};
    std::thread Thread;
};

// Held by the server and by each of its connections' coroutines, which may outlive run()
// (they go on after stop()); the server's destructor ends them all.
struct Server::State {
    explicit State(Handler h) : OnRequest(std::move(h)), Acceptor(Accepting) {}
    Handler OnRequest;
    asio::io_context Accepting;
    tcp::acceptor Acceptor;
    std::atomic<bool> Stopping{false};
    ConnectionObserver *Observer = nullptr;
    std::size_t Loops = 0; // 0: one per CPU
    std::size_t BlockingThreads = 32;
    std::chrono::milliseconds BlockingWait = std::chrono::milliseconds::max();
    std::unique_ptr<BlockingPool> Pool;
    std::vector<std::unique_ptr<EventLoop>> EventLoops;
};

namespace {

// Runs \p context on the calling thread until it runs out of work (its guard gone, every
// connection on it ended); then frees what the loop kept for its connections.
void runLoop(asio::io_context &context) {
    for (;;) {
        try {
            context.run();
            break;
        } catch (...) {
            logDiagnostic("http: failure on an event loop: " + currentFailureText());
        }
    }
    endLoopConnections();
}

} // namespace

Server::Server(Handler handler) : state_(std::make_shared<State>(std::move(handler))) {}

// Connections still open are not destroyed where their coroutines wait: each loop shuts
// their sockets down and lets every coroutine end as it does when its client goes away
// (docs/design/http.md, "Lifetime"). Then the loops run out of work and their threads end.
Server::~Server() {
    boost::system::error_code ec;
    state_->Acceptor.close(ec);
    for (auto &loop : state_->EventLoops)
        asio::post(loop->Context, [l = loop.get()] {
            closeLoopConnections();
            l->Guard.reset();
        });
    for (auto &loop : state_->EventLoops)
        if (loop->Thread.joinable())
            loop->Thread.join();
    // Work the connections gave up on may still be queued: the pool skips it and ends.
    state_->Pool.reset();
    state_->EventLoops.clear();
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

void Server::setLoops(std::size_t loops) { state_->Loops = loops; }

void Server::setBlockingThreads(std::size_t threads) { state_->BlockingThreads = threads; }

void Server::setBlockingWait(std::chrono::milliseconds limit) { state_->BlockingWait = limit; }

void Server::setObserver(ConnectionObserver *observer) { state_->Observer = observer; }

std::uint16_t Server::port() const {
    boost::system::error_code ec;
    // Asks the socket itself, so after listen(0) this is the port the system picked; 0 when there
    // is no open socket to ask.
    auto ep = state_->Acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

std::error_code Server::run() {
    std::shared_ptr<State> state = state_;
    std::size_t loops = state->Loops ? state->Loops : loopsToRun();
    state->Pool = std::make_unique<BlockingPool>(state->BlockingThreads, state->BlockingWait);
    for (std::size_t i = 0; i < loops; ++i) {
        state->EventLoops.push_back(std::make_unique<EventLoop>());
        EventLoop &loop = *state->EventLoops.back();
        loop.Thread = std::thread([&loop] { runLoop(loop.Context); });
    }

    // Connections go to the loops in turn; each is a coroutine on its loop from then on.
    std::size_t next = 0;
    std::chrono::milliseconds delay{0};
    for (;;) {
        asio::io_context &target = state->EventLoops[next]->Context;
        next = (next + 1) % state->EventLoops.size();
        tcp::socket socket(target);
        tcp::endpoint peer;
        boost::system::error_code ec;
        state->Acceptor.accept(socket, peer, ec);
        if (state->Stopping)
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
        // A coroutine that cannot be made (no memory, no more mappings for its stack:
        // vm.max_map_count) costs this connection alone.
        std::string peerName = peerText(peer);
        try {
            auto start = std::make_shared<CoroutineStart>(std::move(socket));
            asio::spawn(
                target.get_executor(), std::allocator_arg, 
                RecordedStack{boost::context::protected_fixedsize_stack(CoroutineStackBytes), start},
                [state, peer, start](asio::yield_context yield) mutable {
                    if (state->Observer)
                        state->Observer->connectionOpened();
                    serveAccepted(std::move(start->Socket), peer, state->OnRequest, &yield,
                                  state->Pool.get(), start->Stack);
                    if (state->Observer)
                        state->Observer->connectionClosed();
                },
                [](std::exception_ptr e) {
                    if (e)
                        std::rethrow_exception(e);
                });
        } catch (const std::exception &e) {
            logDiagnostic("http: cannot start serving " + peerName + ": " + e.what() +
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
