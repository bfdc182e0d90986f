#pragma once

// The socket of one connection, as its reader and its framer share it. Internal to the
// server: included by its .cpp files only.
//
// Every read and write is a non-blocking system call. Where it would block, the caller
// waits for the socket: a connection served on its event loop suspends its coroutine
// there (the loop serves the others meanwhile); anywhere else (a thread of the blocking
// pool, a connection served on the caller's thread) the thread waits in poll(2). So the
// reader, the framer and the handlers keep their plain sequential shape wherever they run.

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/spawn.hpp>

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace qiro::http {

class BlockingPool;

/// The usable stack of a connection's coroutine, its guard page excluded: [Low, High).
struct StackSpan {
    char *Low = nullptr;
    char *High = nullptr;
};

/// What a connection holds for its requests that it can give back while it waits for the
/// next one (buffers, the last request's fields), told by Wire::waitIdle.
class IdleRelease {
  public:
    virtual ~IdleRelease() = default;
    /// Frees what the connection can make again when its next request comes.
    virtual void releaseWhileIdle() = 0;
};

/// The peer's host as text; an IPv4 client on the dual-stack socket as plain IPv4.
std::string plainHost(const boost::asio::ip::tcp::endpoint &ep);
/// The peer as "host:port", for diagnostics (an IPv6 host in square brackets).
std::string peerText(const boost::asio::ip::tcp::endpoint &ep);

/// One accepted connection's socket and the two facts about it that every part of the
/// connection may change: whether it ends after the current answer, and whether the
/// client is gone.
struct Wire {
    /// Takes \p socket over and makes it non-blocking. \p yield, when given, is the
    /// coroutine serving the connection on the calling thread's event loop, and \p pool
    /// the blocking pool its handlers may hand work to (runBlocking).
    /// \p stack, when known, is the coroutine's stack, whose unused pages an idle
    /// connection gives back (waitIdle).
    explicit Wire(boost::asio::ip::tcp::socket socket, boost::asio::yield_context *yield = nullptr,
                  BlockingPool *pool = nullptr, StackSpan stack = {});
    ~Wire();
    Wire(const Wire &) = delete;
    Wire &operator=(const Wire &) = delete;

    boost::asio::ip::tcp::socket Socket;
    bool CloseAfter = false; ///< the connection ends after the current answer
    bool Broken = false;     ///< the client is gone: nothing more is written
    /// While set, what send() writes is held back by the kernel for the bytes that follow
    /// (MSG_MORE), so that a head and the file sent after it leave in full segments.
    bool MoreFollows = false;

    /// Reads what is there, at most \p n bytes into \p buf, waiting until something is:
    /// the bytes read; 0 with \p ec set to boost::asio::error::eof at the end of the
    /// stream, or to the socket's error.
    std::size_t readSome(void *buf, std::size_t n, boost::system::error_code &ec);
    /// As readSome, but returns 0 with \p ec set to boost::asio::error::would_block at
    /// once when nothing is there.
    std::size_t tryRead(void *buf, std::size_t n, boost::system::error_code &ec);
    /// Waits until the socket is readable, as a connection waits for its next request
    /// with nothing of it read. On its event loop, a connection that waits for more than
    /// a moment (IdleGrace) is woken once to give memory back: \p release frees its
    /// buffers, and the pages of its stack below the frames in use are returned to the
    /// system; then it waits on.
    void waitIdle(IdleRelease &release);
    /// Reads the first bytes of the next request, at most \p n, into \p buf: the bytes
    /// read; 0 with \p ec set as readSome sets it, or to boost::asio::error::would_block
    /// when the caller is to give its buffer back and wait (waitIdle) before it reads.
    /// On its event loop the read waits for the bytes, and is left to the loop, which
    /// performs it once the socket is readable: a busy connection pays no system call to
    /// say what it waits for. One that waits for more than a moment is woken as waitIdle
    /// wakes it: it tells \p release, which must free \p buf, gives back the unused pages
    /// of its stack, waits until the socket is readable and returns 0 with \p ec clear,
    /// for the caller to read again. Anywhere else, and past a few hundred connections
    /// waiting so on the loop, it is one try (tryRead).
    std::size_t readIdle(void *buf, std::size_t n, IdleRelease &release,
                         boost::system::error_code &ec);
    /// Writes all of \p buffers. False, and Broken and CloseAfter set, when the write
    /// fails; false at once when Broken already.
    bool send(std::initializer_list<boost::asio::const_buffer> buffers);
    /// Waits until the socket takes more bytes (for a sendfile that would block).
    void waitWritable();
    /// Answers with the bare \p statusLine (no headers, no body) and closes gracefully.
    void sendBare(std::string_view statusLine);
    /// Stops sending, reads and drops what the client still sends for a short while, and
    /// closes the socket.
    void closeGracefully();

    /// Whether the calling code runs on the connection's coroutine, on its loop.
    bool onLoop() const { return Yield != nullptr && std::this_thread::get_id() == Loop; }

    boost::asio::yield_context *Yield;
    BlockingPool *Pool;
    std::thread::id Loop;
    StackSpan Stack;

    // The loop's list of connections waiting for their next request (wire.cpp).
    Wire *IdlePrev = nullptr;
    Wire *IdleNext = nullptr;
    bool IdleLinked = false;
    bool ReleaseAsked = false;     ///< the loop asks this idle connection to give memory back
    std::uint64_t IdleSince = 0;   ///< the loop's sweep count when the wait began

    // The loop's list of every connection open on it (wire.cpp), for closing them all.
    Wire *OpenPrev = nullptr;
    Wire *OpenNext = nullptr;
    bool OpenLinked = false;

  private:
    void releaseStack();
    /// Waits until the socket is readable (\p write false) or writable, at most \p limit
    /// (negative: no limit); false when the limit ran out first.
    bool wait(bool write, std::chrono::milliseconds limit = std::chrono::milliseconds(-1));
};

/// A SyncReadStream over a Wire, for Beast's parser; its names are the ones the stream
/// concept asks for.
// NOLINTBEGIN(readability-identifier-naming)
struct WireReader {
    Wire &W;
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    executor_type get_executor() { return W.Socket.get_executor(); }
    template <class Buffers> std::size_t read_some(const Buffers &buffers) {
        boost::system::error_code ec;
        std::size_t n = read_some(buffers, ec);
        if (ec)
            throw boost::system::system_error(ec);
        return n;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers &buffers, boost::system::error_code &ec) {
        ec = {};
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::mutable_buffer b = *it;
            if (b.size() != 0)
                return W.readSome(b.data(), b.size(), ec);
        }
        return 0;
    }
};
// NOLINTEND(readability-identifier-naming)

/// Called on an event loop's thread: shuts down (both ways) the socket of every connection
/// open on that loop, and of every one opened on it from now on, so that each coroutine
/// finds its client gone and ends as it does then (work of a connection's on the blocking
/// pool finds it so there). The loop stops asking idle connections for memory, so that,
/// once they have ended, nothing of them keeps it running.
void closeLoopConnections();
/// Called on an event loop's thread once its loop has ended: frees what the loop kept for
/// its connections.
void endLoopConnections();

/// The connection whose coroutine runs on the calling thread now, or null; set by the
/// connection whenever its coroutine starts or resumes.
Wire *&currentWire();

} // namespace qiro::http
