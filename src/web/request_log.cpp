/*
 * Writes prefixed log entries to a descriptor or a sink. print chooses between two paths by size
 * and target: short descriptor entries share mu_ and rely on a single write, while the rest hold
 * mu_ alone. All constructors set up the lock through initWriterFirst.
 */
#include "web/request_log.hpp"

#include "http/text.hpp"

#include <climits>
#include <cstring>
#include <unistd.h>

namespace qiro::web {

namespace {
void initWriterFirst(pthread_rwlock_t &mu) {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // glibc holds new readers back for a waiting writer only with the NONRECURSIVE kind. The price
    // is that a thread must not take the shared lock again while it holds it.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&mu, &attr);
    pthread_rwlockattr_destroy(&attr);
}
} // namespace

RequestLog::RequestLog() : RequestLog(STDOUT_FILENO) {}

RequestLog::RequestLog(int fd) : fd_(fd) { initWriterFirst(mu_); }

// fd_ stays -1, so each entry takes the exclusive path and the sink is called by one thread at a
// time. The sink must not print to this same log, whose lock is held during the call.
RequestLog::RequestLog(Sink sink) : sink_(std::move(sink)) { initWriterFirst(mu_); }

RequestLog::~RequestLog() { pthread_rwlock_destroy(&mu_); }

void RequestLog::print(std::string_view message) {
    constexpr std::string_view Prefix = "[web] ";
    // The empty test comes first because back() needs a character; an empty message still gives a
    // line with the prefix alone.
    bool addEnd = message.empty() || message.back() != '\n';
    std::size_t size = Prefix.size() + message.size() + (addEnd ? 1 : 0);
    // On Linux PIPE_BUF is 4096, so with the 6-byte prefix and an added line feed a message of up
    // to 4089 bytes goes this way.
    if (fd_ >= 0 && size <= PIPE_BUF) {
        // The usual entry: composed in the thread's own buffer, no allocation, and
        // written in one write(2) beside the other writers of short entries.
        thread_local char entry[PIPE_BUF];
        std::memcpy(entry, Prefix.data(), Prefix.size());
        std::memcpy(entry + Prefix.size(), message.data(), message.size());
        if (addEnd)
            entry[size - 1] = '\n';
        pthread_rwlock_rdlock(&mu_);
        http::writeAll(fd_, {entry, size});
        pthread_rwlock_unlock(&mu_);
        return;
    }
    std::string line;
    line.reserve(size);
    line += Prefix;
    line += message;
    if (addEnd)
        line += '\n';
    pthread_rwlock_wrlock(&mu_);
    // Unlocks on every way out, so a sink that throws does not leave the log locked.
    struct Unlock {
        pthread_rwlock_t &Mu;
        ~Unlock() { pthread_rwlock_unlock(&Mu); }
    } unlock{mu_};
    if (fd_ >= 0)
        http::writeAll(fd_, line);
    else
        sink_(line);
}

} // namespace qiro::web
