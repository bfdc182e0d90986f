#include "web/request_log.hpp"

#include "http/text.hpp"

#include <cerrno>
#include <unistd.h>

namespace qiro::web {

namespace {
void initAdaptive(pthread_mutex_t &mu) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mu, &attr);
    pthread_mutexattr_destroy(&attr);
}
} // namespace

RequestLog::RequestLog()
    : RequestLog([](std::string_view s) { http::writeAll(STDOUT_FILENO, s); }) {}

RequestLog::RequestLog(Sink sink) : sink_(std::move(sink)) { initAdaptive(mu_); }

RequestLog::~RequestLog() { pthread_mutex_destroy(&mu_); }

void RequestLog::print(std::string_view message) {
    std::string line;
    line.reserve(message.size() + 7);
    line += "[web] ";
    line += message;
    if (line.back() != '\n')
        line += '\n';
    pthread_mutex_lock(&mu_);
    struct Unlock {
        pthread_mutex_t &Mu;
        ~Unlock() { pthread_mutex_unlock(&Mu); }
    } unlock{mu_};
    sink_(line);
}

} // namespace qiro::web
