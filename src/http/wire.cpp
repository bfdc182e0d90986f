#include "http/wire.hpp"

#include "http/request.hpp"
#include "http/server.hpp"

#include <boost/asio/steady_timer.hpp>

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace qiro::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Wire *&currentWire() {
    thread_local Wire *current = nullptr;
    return current;
}

std::string plainHost(const tcp::endpoint &ep) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    return addr.to_string();
}

std::string peerText(const tcp::endpoint &ep) { return peerAddressText(plainHost(ep), ep.port()); }

namespace {

// How often each loop looks at the connections waiting for their next request. One that
// has waited through a whole period (so between IdleGrace and twice that) is asked to give
// its memory back; a connection under load waits microseconds and is never asked.
constexpr auto IdleGrace = std::chrono::milliseconds(500);

// The connections of one loop that wait for their next request, newest first, and the
// loop's timer that sweeps them; and every connection open on the loop. Touched on its
// loop's thread only.
struct IdleWaiters {
    Wire *First = nullptr;
    std::uint64_t Sweeps = 0;
    asio::steady_timer *Timer = nullptr; // made on first use; freed when the loop ends
    bool Armed = false;
    Wire *FirstOpen = nullptr;
    bool Closing = false; // closeLoopConnections was called
    std::size_t Receiving = 0; // connections waiting in readIdle with a buffer
};

// At most this many connections of a loop wait for their next request in readIdle.
constexpr std::size_t MaxReceiving = 256;

IdleWaiters &idleWaiters() {
    thread_local IdleWaiters waiters;
    return waiters;
}

// A wire is in two lists of its loop, each threaded through three of its members: the
// previous and the next wire, and whether it is in the list.
template <Wire *Wire::*Prev, Wire *Wire::*Next, bool Wire::*Linked>
void linkFirst(Wire *&first, Wire &wire) {
    wire.*Prev = nullptr;
    wire.*Next = first;
    if (first != nullptr)
        first->*Prev = &wire;
    first = &wire;
    wire.*Linked = true;
}

template <Wire *Wire::*Prev, Wire *Wire::*Next, bool Wire::*Linked>
void unlink(Wire *&first, Wire &wire) {
    if (!(wire.*Linked))
        return;
    (wire.*Prev ? (wire.*Prev)->*Next : first) = wire.*Next;
    if (wire.*Next)
        (wire.*Next)->*Prev = wire.*Prev;
    wire.*Prev = wire.*Next = nullptr;
    wire.*Linked = false;
}

void unlinkIdle(IdleWaiters &w, Wire &wire) {
    unlink<&Wire::IdlePrev, &Wire::IdleNext, &Wire::IdleLinked>(w.First, wire);
}

void unlinkOpen(IdleWaiters &w, Wire &wire) {
    unlink<&Wire::OpenPrev, &Wire::OpenNext, &Wire::OpenLinked>(w.FirstOpen, wire);
}

// Both ways: what the coroutine waits for on it, reading or writing, ends at once.
void shutDown(Wire &wire) {
    if (wire.Socket.is_open())
        ::shutdown(wire.Socket.native_handle(), SHUT_RDWR);
}

void armSweep(IdleWaiters &w);

// Asks the connections that waited through a whole period to give memory back: their wait
// is cancelled, and each, woken on its coroutine, frees what it holds and waits on.
void sweepIdle(IdleWaiters &w) {
    w.Armed = false;
    if (w.Closing)
        return;
    std::uint64_t now = ++w.Sweeps;
    for (Wire *wire = w.First; wire != nullptr;) {
        Wire *next = wire->IdleNext;
        if (wire->IdleSince + 2 <= now) {
            unlinkIdle(w, *wire);
            wire->ReleaseAsked = true;
            boost::system::error_code ec;
            wire->Socket.cancel(ec);
        }
        wire = next;
    }
    if (w.First != nullptr)
        armSweep(w);
}

void armSweep(IdleWaiters &w) {
    if (w.Armed || w.Closing)
        return;
    w.Armed = true;
    w.Timer->expires_after(IdleGrace);
    w.Timer->async_wait([&w](const boost::system::error_code &) { sweepIdle(w); });
}

} // namespace

Wire::Wire(tcp::socket socket, asio::yield_context *yield, BlockingPool *pool, StackSpan stack)
    : Socket(std::move(socket)), Yield(yield), Pool(pool), Loop(std::this_thread::get_id()),
      Stack(stack) {
    boost::system::error_code ec;
    Socket.non_blocking(true, ec);
    if (Yield == nullptr)
        return;
    IdleWaiters &w = idleWaiters();
    linkFirst<&Wire::OpenPrev, &Wire::OpenNext, &Wire::OpenLinked>(w.FirstOpen, *this);
    if (w.Closing)
        shutDown(*this);
}

Wire::~Wire() {
    IdleWaiters &w = idleWaiters();
    // Linked only while its coroutine waits in waitIdle, which unlinks it on every way
    // out; this is for a coroutine unwound while it waits.
    if (IdleLinked)
        unlinkIdle(w, *this);
    unlinkOpen(w, *this);
}

void closeLoopConnections() {
    IdleWaiters &w = idleWaiters();
    w.Closing = true;
    // The coroutines wait, none of them closes its socket meanwhile; work on the pool's
    // threads uses a socket only to read, write and poll, never closes it.
    for (Wire *wire = w.FirstOpen; wire != nullptr; wire = wire->OpenNext)
        shutDown(*wire);
    if (w.Timer != nullptr)
        w.Timer->cancel();
}

void endLoopConnections() {
    IdleWaiters &w = idleWaiters();
    delete w.Timer;
    w = IdleWaiters{};
}

std::size_t Wire::readIdle(void *buf, std::size_t n, IdleRelease &release,
                          boost::system::error_code &ec) {
    if (!onLoop())
        return tryRead(buf, n, ec);
    IdleWaiters &w = idleWaiters();
    // Each connection waiting here holds its read buffer; past a few hundred per loop the
    // others wait without one (waitIdle), so that a crowd of idle clients does not hold a
    // buffer each until the sweep.
    if (w.Receiving >= MaxReceiving)
        return tryRead(buf, n, ec);
    if (w.Timer == nullptr)
        w.Timer = new asio::steady_timer(Socket.get_executor());
    IdleSince = w.Sweeps;
    linkFirst<&Wire::IdlePrev, &Wire::IdleNext, &Wire::IdleLinked>(w.First, *this);
    armSweep(w);
    ++w.Receiving;
    struct Unlink {
        IdleWaiters &W;
        Wire &Self;
        ~Unlink() {
            --W.Receiving;
            unlinkIdle(W, Self);
        }
    } unlink{w, *this};
    // A wait for readiness (async_wait) re-arms the socket in epoll(7) with a system call
    // each time. A receive is tried once at once, then left to the loop's next look at its
    // ready sockets, with no call to say what it waits for.
    std::size_t got = Socket.async_receive(asio::buffer(buf, n), (*Yield)[ec]);
    currentWire() = this;
    if (!ReleaseAsked)
        return got;
    ReleaseAsked = false;
    if (ec != asio::error::operation_aborted)
        return got; // the request came as the sweep asked: nothing to give back
    release.releaseWhileIdle();
    releaseStack();
    Socket.async_wait(tcp::socket::wait_read, (*Yield)[ec]);
    currentWire() = this;
    ec = {};
    return 0;
}

void Wire::waitIdle(IdleRelease &release) {
    if (!onLoop()) {
        wait(false);
        return;
    }
    IdleWaiters &w = idleWaiters();
    if (w.Timer == nullptr)
        w.Timer = new asio::steady_timer(Socket.get_executor());
    IdleSince = w.Sweeps;
    linkFirst<&Wire::IdlePrev, &Wire::IdleNext, &Wire::IdleLinked>(w.First, *this);
    armSweep(w);
    struct Unlink {
        IdleWaiters &W;
        Wire &Self;
        ~Unlink() { unlinkIdle(W, Self); }
    } unlink{w, *this};
    boost::system::error_code ec;
    Socket.async_wait(tcp::socket::wait_read, (*Yield)[ec]);
    currentWire() = this;
    if (!ReleaseAsked)
        return;
    ReleaseAsked = false;
    if (ec != asio::error::operation_aborted)
        return; // the request came as the sweep asked: nothing to give back
    release.releaseWhileIdle();
    releaseStack();
    Socket.async_wait(tcp::socket::wait_read, (*Yield)[ec]);
    currentWire() = this;
}

// The pages of the coroutine's stack below the frames in use hold nothing live while it
// waits; the system takes them back and gives zeroed ones if a deeper request needs them
// again. Not inlined, so that its own frame and that of madvise(2) lie above the pages it
// gives back (1 KiB is many times what they take).
__attribute__((noinline)) void Wire::releaseStack() {
    if (Stack.Low == nullptr)
        return;
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    auto low = reinterpret_cast<std::uintptr_t>(Stack.Low);
    auto high = reinterpret_cast<std::uintptr_t>(Stack.High);
    if (here <= low || here >= high)
        return; // not on the coroutine's stack
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    std::uintptr_t end = (here - 1024) & ~(page - 1);
    if (end > low)
        ::madvise(reinterpret_cast<void *>(low), end - low, MADV_DONTNEED);
}

bool Wire::wait(bool write, std::chrono::milliseconds limit) {
    auto kind = write ? tcp::socket::wait_write : tcp::socket::wait_read;
    if (onLoop()) {
        // Other connections' coroutines run while this one waits: the current one is
        // this again once it resumes.
        boost::system::error_code ec;
        if (limit.count() < 0) {
            Socket.async_wait(kind, (*Yield)[ec]);
            currentWire() = this;
            return true;
        }
        // The timer's handler may run after this wait is over (both ready at once): it then
        // finds it done and touches nothing, the socket least of all.
        struct Race {
            bool Expired = false;
            bool Done = false;
        };
        auto race = std::make_shared<Race>();
        asio::steady_timer timer(Socket.get_executor());
        timer.expires_after(limit);
        timer.async_wait([this, race](const boost::system::error_code &e) {
            if (e || race->Done)
                return;
            race->Expired = true;
            boost::system::error_code ignored;
            Socket.cancel(ignored);
        });
        Socket.async_wait(kind, (*Yield)[ec]);
        race->Done = true;
        timer.cancel();
        currentWire() = this;
        return !race->Expired;
    }
    pollfd p{Socket.native_handle(), static_cast<short>(write ? POLLOUT : POLLIN), 0};
    int timeout = limit.count() < 0 ? -1 : static_cast<int>(limit.count());
    for (;;) {
        int r = ::poll(&p, 1, timeout);
        if (r < 0 && errno == EINTR)
            continue;
        return r != 0;
    }
}

std::size_t Wire::readSome(void *buf, std::size_t n, boost::system::error_code &ec) {
    for (;;) {
        std::size_t got = tryRead(buf, n, ec);
        if (ec != asio::error::would_block)
            return got;
        wait(false);
    }
}

std::size_t Wire::tryRead(void *buf, std::size_t n, boost::system::error_code &ec) {
    ec = {};
    for (;;) {
        ssize_t got = ::recv(Socket.native_handle(), buf, n, 0);
        if (got > 0)
            return static_cast<std::size_t>(got);
        if (got == 0) {
            ec = asio::error::eof;
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            ec = asio::error::would_block;
        else
            ec.assign(errno, boost::system::system_category());
        return 0;
    }
}

bool Wire::send(std::initializer_list<asio::const_buffer> buffers) {
    if (Broken)
        return false;
    iovec parts[8];
    std::size_t count = 0;
    for (const asio::const_buffer &b : buffers) {
        if (b.size() == 0)
            continue;
        if (count == std::size(parts))
            break; // never more than the framer passes
        parts[count++] = {const_cast<void *>(b.data()), b.size()};
    }
    std::size_t first = 0;
    while (first < count) {
        msghdr m{};
        m.msg_iov = parts + first;
        m.msg_iovlen = count - first;
        ssize_t n = ::sendmsg(Socket.native_handle(), &m, MSG_NOSIGNAL | (MoreFollows ? MSG_MORE : 0));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait(true);
            continue;
        }
        if (n <= 0) {
            Broken = true;
            CloseAfter = true;
            return false;
        }
        auto left = static_cast<std::size_t>(n);
        while (first < count && left >= parts[first].iov_len)
            left -= parts[first++].iov_len;
        if (first < count) {
            parts[first].iov_base = static_cast<char *>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    return true;
}

void Wire::waitWritable() { wait(true); }

void Wire::sendBare(std::string_view statusLine) {
    std::string line(statusLine);
    line += "\r\n\r\n";
    // The result is not needed, since the connection closes either way.
    send({asio::buffer(line)});
    closeGracefully();
}

// Closing with unread input makes the kernel reset the connection, which can destroy an
// answer still on its way; so stop sending, then read and drop for a short while.
void Wire::closeGracefully() {
    boost::system::error_code ec;
    Socket.shutdown(tcp::socket::shutdown_send, ec);
    int fd = Socket.native_handle();
    char scratch[16 * 1024];
    std::size_t dropped = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (dropped < 4 * MaxHeadBytes && std::chrono::steady_clock::now() < until) {
        ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait(false, std::chrono::milliseconds(200)))
                break;
            continue;
        }
        if (n <= 0)
            break;
        dropped += static_cast<std::size_t>(n);
    }
    Socket.close(ec);
}

} // namespace qiro::http
