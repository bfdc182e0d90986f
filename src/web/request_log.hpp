#pragma once

#include <functional>
#include <mutex>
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
    explicit RequestLog(Sink sink) : sink_(std::move(sink)) {}

    /// Writes one entry; a multi-line message carries the prefix on its first line only.
    void print(std::string_view message);

  private:
    Sink sink_;
    std::mutex mu_;
};

} // namespace qiro::web
