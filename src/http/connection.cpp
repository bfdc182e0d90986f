/*
 * Serves the requests of one accepted socket in turn. serveAccepted builds a Connection and runs
 * its loop: the reader fills the one Request, the handler answers through the framer, and the
 * framer finishes the answer before the next request is read. Reader and framer share the wire,
 * whose flags decide whether the loop goes on. A failure is logged and ends this connection alone,
 * while a forced unwind passes through.
 */
#include "http/connection.hpp"

#include "http/diagnostic.hpp"
#include "http/failure_text.hpp"

#include <boost/context/fiber.hpp>

#include <memory>

#include <cxxabi.h>

namespace qiro::http {

using tcp = boost::asio::ip::tcp;

Connection::Connection(tcp::socket socket, const tcp::endpoint &peer, const Handler &handler,
                       boost::asio::yield_context *yield, BlockingPool *pool, StackSpan stack)
    : wire_(std::move(socket), yield, pool, stack), handler_(handler), peer_(peerText(peer)),
      reader_(wire_, *this, *this), framer_(wire_, reader_) {
    req_.PeerHost = plainHost(peer);
    req_.PeerPort = peer.port();
}

std::size_t Connection::read(char *buf, std::size_t n, std::error_code &ec) {
    // Asked anew at each read, since the handler may send the head between two reads of the body.
    return reader_.readBody(buf, n, ec, !framer_.headSent());
}

void Connection::releaseWhileIdle() {
    reader_.releaseBuffer();
    framer_.releaseBuffers();
    // PeerHost and PeerPort stay: they belong to the connection.
    for (std::string *text : {&req_.Method, &req_.Target, &req_.Path, &req_.RawQuery})
        std::string().swap(*text);
    // The strings above are swapped with empty ones because clear() may keep their capacity, which
    // an idle connection would go on holding.
    req_.headers().clear();
    std::vector<Request::LongField>().swap(req_.LongHeaders);
}

void Connection::run() {
    Wire *outer = currentWire();
    currentWire() = &wire_;
    // Puts the outer wire back on every way out, exceptions and forced unwinds included;
    // runBlocking finds the pool through currentWire().
    struct Restore {
        Wire *Outer;
        ~Restore() { currentWire() = Outer; }
    } restore{outer};
    for (;;) {
        RequestReader::Outcome outcome = reader_.readRequest(req_);
        if (outcome == RequestReader::Outcome::Ended)
            break;
        framer_.begin(req_);
        if (outcome == RequestReader::Outcome::ExpectationFailed) {
            // The handler is not run, and leaving the loop means nothing more is read as a
            // request.
            framer_.writeHead(417);
            framer_.finish();
            break;
        }
        // "OPTIONS *" asks about the server itself: an empty 200, no pipeline.
        bool optionsStar = req_.Method == "OPTIONS" && req_.Target == "*";
        try {
            if (!optionsStar)
                handler_(req_, framer_);
        } catch (abi::__forced_unwind &) {
            // A forced unwind is tearing down this stack and must go on; the catch-all below would
            // swallow it, so these two clauses come first.
            throw;
        } catch (boost::context::detail::forced_unwind &) {
            throw;
        } catch (...) {
            std::string text = currentFailureText();
            logDiagnostic("http: failure serving " + peer_ + ": " + text + "\n" +
                          lastThrowStackText());
            // The answer ends here unsent: the client sees the connection close.
            boost::system::error_code ec;
            // The error code overload keeps a failing close from throwing out of this handler.
            wire_.Socket.close(ec);
            return;
        }
        framer_.finish();
        if (wire_.Broken || wire_.CloseAfter)
            break;
    }
    if (wire_.Socket.is_open())
        wire_.closeGracefully();
}

void serveAccepted(tcp::socket socket, const tcp::endpoint &peer, const Handler &handler,
                   boost::asio::yield_context *yield, BlockingPool *pool, StackSpan stack) {
    try {
        // On the heap, not the coroutine's stack: what an idle connection keeps of its
        // stack is then the frames it waits in, which fit in one page.
        std::make_unique<Connection>(std::move(socket), peer, handler, yield, pool, stack)->run();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (boost::context::detail::forced_unwind &) {
        throw;
    } catch (...) {
        // The Connection is already destroyed here, so the peer's text is made again from the
        // endpoint.
        logDiagnostic("http: failure on the connection of " + peerText(peer) + ": " +
                      currentFailureText() + "\n" + lastThrowStackText());
    }
}

} // namespace qiro::http
