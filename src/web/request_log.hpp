#pragma once

#include <functional>
#include <pthread.h>
#include <string>
#include <string_view>

namespace qiro::web {

/// The one logger of the web front. Each message becomes "[web] " + text, with a line
/// feed appended when missing, and the entries of concurrent requests never mix.
///
/// On a file descriptor an entry of up to PIPE_BUF bytes goes out in one write(2), which
/// the kernel keeps whole against the other writers of a pipe or file, so such entries
/// are written side by side; a longer one (a failure's report with its stack) takes the
/// writers' lock alone, as does every entry given to a sink. Holding one lock across
/// the write of every entry made the connection threads queue on it under load: a
/// holder preempted inside write(2) put every other request to sleep.
class RequestLog {
  public:
    /// Receives one finished entry (prefix and line feed included).
    using Sink = std::function<void(std::string_view)>;

    /// A log on standard output.
    RequestLog();
    /// A log on \p fd, which stays open while the log lives.
    explicit RequestLog(int fd);
    /// A log into \p sink, for tests.
    explicit RequestLog(Sink sink);
    ~RequestLog();
    RequestLog(const RequestLog &) = delete;
    RequestLog &operator=(const RequestLog &) = delete;

    /// Writes one entry; a multi-line message carries the prefix on its first line only.
    void print(std::string_view message);

  private:
    Sink sink_;
    int fd_ = -1; ///< when not -1, entries go to this descriptor and sink_ is unused
    // Shared by the writers of short entries on fd_, taken alone by everyone else; a
    // writer waiting for it alone holds back new shared holders, so it is not starved.
    pthread_rwlock_t mu_;
};

} // namespace qiro::web
