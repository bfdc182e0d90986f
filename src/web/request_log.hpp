#pragma once

#include <functional>
#include <pthread.h>
#include <string>
#include <string_view>

namespace qiro::web {

/// The one logger of the web front. Each message becomes "[web] " + text, with a line
/// feed appended when missing, written by a single call under one lock so that the
/// lines of concurrent requests never mix.
class RequestLog {
  public:
    /// Receives one finished entry (prefix and line feed included).
    using Sink = std::function<void(std::string_view)>;

    /// A log on standard output.
    RequestLog();
    /// A log into \p sink, for tests.
    explicit RequestLog(Sink sink);
    ~RequestLog();
    RequestLog(const RequestLog &) = delete;
    RequestLog &operator=(const RequestLog &) = delete;

    /// Writes one entry; a multi-line message carries the prefix on its first line only.
    void print(std::string_view message);

  private:
    Sink sink_;
    // An adaptive mutex: a writer that finds the lock taken spins briefly before it
    // sleeps, since the holder is only inside one short write call.
    pthread_mutex_t mu_;
};

} // namespace qiro::web
