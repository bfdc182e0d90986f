/*
 * Reports database trouble and recovery on standard error from concurrent threads. Failures raise
 * a shared counter and pass through a limiter that keeps a separate one-second window for each
 * kind; the first answer after them takes the counter back to zero and sends a recovery line
 * through the same limiter. The reachability check writes directly, touching neither the counter
 * nor the limiter.
 */
#include "login/store_diagnostics.hpp"

#include "text/time_text.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace qiro::login {

namespace {

// Kinds stays last: it is the number of kinds and sizes the arrays of Limiter.
enum Kind { Connect, Lost, Server, Exhausted, Other, Recovered, Kinds };

Kind kindOf(const store::Error &err) {
    if (err == store::Errc::ConnectFailed)
        return Connect;
    if (err == store::Errc::BrokenConnection)
        return Lost;
    if (err == store::Errc::Server)
        return Server;
    if (err == store::Errc::PoolExhausted)
        return Exhausted;
    return Other;
}

// Mu guards the arrays, which are indexed by Kind. Written tells a kind that has had no line yet
// from one whose Last is merely the clock's zero point.
struct Limiter {
    std::mutex Mu;
    std::array<std::chrono::steady_clock::time_point, Kinds> Last{};
    std::array<bool, Kinds> Written{};
    std::array<unsigned long, Kinds> LeftOut{};
};

Limiter &limiter() {
    static Limiter l;
    return l;
}

// Failures met since the database last answered.
std::atomic<unsigned long> failing{0};

std::string stamp() { return text::formatLocalTime(std::time(nullptr), '-'); }

// Writes \p text as one line unless its kind wrote one less than a second ago.
void writeLimited(Kind kind, const std::string &text) {
    Limiter &l = limiter();
    auto now = std::chrono::steady_clock::now();
    unsigned long leftOut = 0;
    {
        std::lock_guard lock(l.Mu);
        // Dropped lines leave Last alone, so the window runs from the last written one: failures
        // at 0, 0.3, 0.9 and 1.0 seconds give a line, two counted, then a line ending "(2 more
        // like it left out)".
        if (l.Written[kind] && now - l.Last[kind] < std::chrono::seconds(1)) {
            ++l.LeftOut[kind];
            return;
        }
        l.Written[kind] = true;
        l.Last[kind] = now;
        leftOut = l.LeftOut[kind];
        l.LeftOut[kind] = 0;
    }
    std::string line = stamp() + " qiro-web: database: " + text;
    if (leftOut != 0)
        line += " (" + std::to_string(leftOut) + " more like it left out)";
    line += "\n";
    // One write per line, so that lines of concurrent threads never interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace

void noteStoreFailure(std::string_view doing, const store::Error &err) {
    failing.fetch_add(1, std::memory_order_relaxed);
    std::string message = err.Message.empty() ? err.Code.message() : err.Message;
    writeLimited(kindOf(err), std::string(doing) + " failed: " + message);
}

void noteStoreAnswer() {
    if (failing.load(std::memory_order_relaxed) == 0)
        return;
    // Several threads may pass the test above; the exchange hands the whole count to one of them,
    // and the others find zero unless a new failure came in between.
    unsigned long failures = failing.exchange(0);
    if (failures == 0)
        return;
    writeLimited(Recovered, "answers again after " + std::to_string(failures) +
                                (failures == 1 ? " failure" : " failures"));
}

bool warnIfStoreUnreachable(AttemptLog &log) {
    store::Error err = log.ping();
    if (!err)
        return true;
    std::string line = stamp() + " qiro-web: warning: the database does not answer (" +
                       (err.Message.empty() ? err.Code.message() : err.Message) +
                       "); serving goes on, and logins are refused until it does\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return false;
}

} // namespace qiro::login
