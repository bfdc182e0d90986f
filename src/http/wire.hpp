#pragma once

// The socket of one connection, as its reader and its framer share it. Internal to the
// server: included by its .cpp files only.

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <initializer_list>
#include <string>
#include <string_view>

namespace qiro::http {

/// The peer's host as text; an IPv4 client on the dual-stack socket as plain IPv4.
std::string plainHost(const boost::asio::ip::tcp::endpoint &ep);
/// The peer as "host:port", for diagnostics (an IPv6 host in square brackets).
std::string peerText(const boost::asio::ip::tcp::endpoint &ep);

/// One accepted connection's socket and the two facts about it that every part of the
/// connection may change: whether it ends after the current answer, and whether the
/// client is gone.
struct Wire {
    explicit Wire(boost::asio::ip::tcp::socket socket) : Socket(std::move(socket)) {}

    boost::asio::ip::tcp::socket Socket;
    bool CloseAfter = false; ///< the connection ends after the current answer
    bool Broken = false;     ///< the client is gone: nothing more is written

    /// Writes all of \p buffers. False, and Broken and CloseAfter set, when the write
    /// fails; false at once when Broken already.
    bool send(std::initializer_list<boost::asio::const_buffer> buffers);
    /// Answers with the bare \p statusLine (no headers, no body) and closes gracefully.
    void sendBare(std::string_view statusLine);
    /// Stops sending, reads and drops what the client still sends for a short while, and
    /// closes the socket.
    void closeGracefully();
};

} // namespace qiro::http
