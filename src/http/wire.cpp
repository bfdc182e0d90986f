/*
 * Gives peer addresses as text, and does the blocking writes and the orderly close of a
 * connection's socket. A failed send() sets flags that the later calls and the rest of the
 * connection go by.
 */
#include "http/wire.hpp"

#include "http/request.hpp"
#include "http/server.hpp"

#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>

namespace qiro::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string plainHost(const tcp::endpoint &ep) {
    auto addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    return addr.to_string();
}

std::string peerText(const tcp::endpoint &ep) { return peerAddressText(plainHost(ep), ep.port()); }

bool Wire::send(std::initializer_list<asio::const_buffer> buffers) {
    if (Broken)
        return false;
    boost::system::error_code ec;
    asio::write(Socket, buffers, ec);
    if (ec) {
        Broken = true;
        // With part of an answer possibly sent, the connection cannot carry another one.
        CloseAfter = true;
        return false;
    }
    return true;
}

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
    // Stops at 4210688 bytes (four times 1052672) or after one second, so a client that keeps
    // sending cannot hold the thread.
    while (dropped < 4 * MaxHeadBytes && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        // Silence for 200 ms ends the wait early, as does a poll error.
        if (::poll(&p, 1, 200) <= 0)
            break;
        ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
        if (n <= 0)
            break;
        dropped += static_cast<std::size_t>(n);
    }
    Socket.close(ec);
}

} // namespace qiro::http
