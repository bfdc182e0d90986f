// The whole request path: the input's bytes go into one connection of the real server
// code, served by the service's own request chain (request log, failure guard, static
// stages, session, renderer, routes and handlers) over the in-memory attempt log; the bytes
// that come back must be well-formed answers.
//
// Input: the first byte plans the attempt log's faults (below 0x80 none, else the call
// that fails); the rest is what the client sends, with every "@SESSION@" replaced by a
// valid session cookie value of the account "alice", every "@SESSION4@" by one of the
// account whose login name is markup. Beyond well-formed answers, no body may carry the
// stub's marker unescaped, whatever the client or the stored rows hold. "@PAUSE@" marks
// where the client waits until the server has read what came before.

#include "http_answers.hpp"
#include "support/fake_attempt_log.hpp"

#include "app/endpoint.hpp"
#include "app/service.hpp"
#include "http/server.hpp"
#include "session/signed_cookie_codec.hpp"
#include "web/environment.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

const char *const Secret = "fuzzing-session-key";
qiro::testing::FakeAttemptLog *Log = nullptr;
const qiro::app::Service *Chain = nullptr;
std::string SessionCookie, MarkupSessionCookie;

[[noreturn]] void fail(const std::string &text) {
    std::fprintf(stderr, "request fuzz: %s\n", text.c_str());
    std::abort();
}

// Waits until the server has read everything sent on \p fd, appending what it answers
// meanwhile to \p out; false when the server closed the connection.
bool awaitReading(int fd, std::string &out) {
    char buf[16 * 1024];
    for (int i = 0; i < 1000; ++i) {
        int unread = 0;
        if (::ioctl(fd, SIOCOUTQ, &unread) != 0 || unread == 0)
            return true;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1) <= 0)
            continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return false;
        if (n > 0)
            out.append(buf, static_cast<std::size_t>(n));
    }
    return true; // the server takes its time: go on regardless
}

// Sends the pieces of \p in between "@PAUSE@" marks on \p fd, each once the server has
// read the one before, so that it reads them apart; meanwhile and then reads what comes
// back until the server closes.
std::string converse(int fd, std::string_view in) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    constexpr std::string_view Pause = "@PAUSE@";
    std::string out;
    std::string_view piece = in.substr(0, in.find(Pause));
    std::string_view rest = piece.size() < in.size() ? in.substr(piece.size()) : "";
    bool sending = true;
    char buf[64 * 1024];
    for (;;) {
        // Empty pieces (two marks in a row) are passed over.
        while (sending && piece.empty()) {
            if (rest.empty()) {
                ::shutdown(fd, SHUT_WR);
                sending = false;
            } else {
                rest.remove_prefix(Pause.size());
                piece = rest.substr(0, rest.find(Pause));
                rest.remove_prefix(piece.size());
                if (!awaitReading(fd, out))
                    return out;
            }
        }
        pollfd p{fd, static_cast<short>(POLLIN | (sending && !piece.empty() ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR)
            fail("poll failed");
        if (sending && !piece.empty() && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
            if (n > 0)
                piece.remove_prefix(static_cast<std::size_t>(n));
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                // The server stopped reading: the client is done sending.
                ::shutdown(fd, SHUT_WR);
                sending = false;
            }
        }
        if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                out.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR))
                return out; // closed (a reset after the answer counts as closed)
        }
    }
}

void replaceAll(std::string &text, std::string_view from, std::string_view to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

// Where the marker stands outside a Location header line (whose value is no markup), or
// npos.
std::size_t unescapedMarker(std::string_view out) {
    for (std::size_t at = 0; (at = out.find(qiro::testing::Marker, at)) != std::string::npos; ++at) {
        std::size_t lineStart = out.rfind('\n', at);
        lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
        if (out.substr(lineStart, 10) != "Location: ")
            return at;
    }
    return std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (::chdir(QIRO_SOURCE_DIR "/webapp/app") != 0)
        fail("cannot enter webapp/app");
    // Templates parsed once and no failure page, the production chain, unless the caller
    // asks for another mode (QIRO_ENV=development fuzzes the failure page as well).
    ::setenv("QIRO_ENV", "production", 0);
    // The request log would drown the fuzzer's own report.
    int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0)
        fail("cannot silence standard output");
    ::close(null);
    std::string error;
    qiro::web::Environment env;
    if (!qiro::web::loadEnvironment(env, error))
        fail(error);
    // Alive to the end of the process, as the service's own are.
    Log = new qiro::testing::FakeAttemptLog();
    Chain = qiro::app::Service::assemble(*Log, qiro::login::Thresholds{}, Secret, error, nullptr,
                                         qiro::web::MaxFormBytes, env)
                .release();
    if (Chain == nullptr)
        fail(error);
    qiro::session::SignedCookieCodec codec(Secret);
    if (codec.encodeValue(qiro::app::SessionCookieName, {{"user_id", "1"}}, SessionCookie) ||
        codec.encodeValue(qiro::app::SessionCookieName, {{"user_id", "4"}}, MarkupSessionCookie))
        fail("cannot encode the session cookie");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    unsigned plan = data[0] < 0x80 ? 0 : (data[0] & 0x0f) + 1u;
    Log->reset(plan);
    std::string in(reinterpret_cast<const char *>(data + 1), size - 1);
    replaceAll(in, "@SESSION@", SessionCookie);
    replaceAll(in, "@SESSION4@", MarkupSessionCookie);

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        fail("socketpair failed");
    std::thread server([fd = fds[1]] {
        qiro::http::serveConnection(
            fd, "192.0.2.1", 4321,
            [](qiro::http::Request &request, qiro::http::ResponseWriter &writer) {
                Chain->handle(request, writer);
            });
    });
    std::string out = converse(fds[0], in);
    // The server may have closed while input was left: end the client's side too, so
    // that its graceful close does not wait for more.
    ::close(fds[0]);
    server.join();

    // Running one input by hand: QIRO_FUZZ_SHOW=1 shows what came back.
    static const bool show = std::getenv("QIRO_FUZZ_SHOW") != nullptr;
    if (show)
        std::fprintf(stderr, "%s\n--- %zu attempt rows ---\n", out.c_str(),
                     Log->attemptsRecorded());
    // A HEAD request's answer has no body: allowed wherever the client might have sent one.
    std::string sent = in;
    replaceAll(sent, "@PAUSE@", "");
    std::string why;
    if (!qiro::fuzz::wellFormedAnswers(out, sent.find("HEAD") != std::string::npos, why))
        fail(why + "\n--- received ---\n" + out);
    if (std::size_t at = unescapedMarker(out); at != std::string::npos)
        fail("unescaped markup at " + std::to_string(at) + "\n--- received ---\n" + out);
    return 0;
}
