#include "http/wire.hpp"

#include "http/request.hpp"
#include "http/server.hpp"

#include <boost/asio/steady_timer.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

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

Wire::Wire(tcp::socket socket, asio::yield_context *yield, BlockingPool *pool)
    : Socket(std::move(socket)), Yield(yield), Pool(pool), Loop(std::this_thread::get_id()) {
    boost::system::error_code ec;
    Socket.non_blocking(true, ec);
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
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait(false);
            continue;
        }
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
        ssize_t n = ::sendmsg(Socket.native_handle(), &m, MSG_NOSIGNAL);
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
