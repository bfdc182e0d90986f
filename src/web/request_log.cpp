/*
 * Turns each message into one finished line and writes it under a lock, shared or exclusive
 * depending on the target and the length. The whole line is built before locking, so the lock
 * covers only the output.
 */
#include "web/request_log.hpp"

#include "http/text.hpp"

#include <climits>
#include <unistd.h>

namespace qiro::web {

namespace {
// The default lock kind prefers readers; this one must not be taken twice for reading by one
// thread.
void initWriterFirst(pthread_rwlock_t &mu) {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&mu, &attr);
    pthread_rwlockattr_destroy(&attr);
}
} // namespace

RequestLog::RequestLog() : RequestLog(STDOUT_FILENO) {}

RequestLog::RequestLog(int fd) : fd_(fd) { initWriterFirst(mu_); }

RequestLog::RequestLog(Sink sink) : sink_(std::move(sink)) { initWriterFirst(mu_); }

RequestLog::~RequestLog() { pthread_rwlock_destroy(&mu_); }

void RequestLog::print(std::string_view message) {
    std::string line;
    // Seven is the six-byte prefix plus the line feed.
    line.reserve(message.size() + 7);
    line += "[web] ";
    line += message;
    if (line.back() != '\n')
        line += '\n';
    if (fd_ >= 0 && line.size() <= PIPE_BUF)
        pthread_rwlock_rdlock(&mu_);
    else
        pthread_rwlock_wrlock(&mu_);
    // Unlocks on every way out, also when the sink throws.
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
