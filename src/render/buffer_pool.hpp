#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace qiro::render {

/// Reusable in-memory buffers shared by all requests. Taking or giving back never
/// waits: when another thread holds the pool, a new buffer is made, or the given one
/// dropped.
class BufferPool {
  public:
    /// The most buffers kept idle; a buffer given back beyond that is dropped.
    static constexpr std::size_t MaxIdle = 64;

    /// An empty buffer: an idle one when there is one, else a new one.
    std::string take();
    /// Empties \p buffer and keeps it for reuse, unless MaxIdle are idle already.
    void give(std::string buffer);
    /// The number of idle buffers.
    std::size_t idle() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> idle_;
};

} // namespace qiro::render
