#pragma once

// Work that may block (database statements, above all) kept off the event loops: a
// bounded pool of threads that a connection's coroutine hands such work to, waiting for
// it without holding its loop.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qiro::http {

/// Runs \p work to its end and returns true (or throws what it threw, with the stack text
/// of its throw). Called from a handler on a connection's event loop, the work runs on a
/// thread of the server's blocking pool while the connection's coroutine waits and the
/// loop serves the other connections; called anywhere else it runs on the calling thread.
/// The work may read the request's body and write the answer: those wait in poll(2) there.
/// Work that waited for a thread of the pool longer than the pool's queue limit
/// (Server::setBlockingWait) is not run at all: false, and the caller fails closed.
[[nodiscard]] bool runBlocking(const std::function<void()> &work);

/// A fixed set of threads running what is handed to them, in order; they live as long as
/// the pool. Safe to share between threads.
class BlockingPool {
  public:
    /// Starts \p threads threads (at least one); work waits for one of them at most
    /// \p queueLimit (runBlocking).
    explicit BlockingPool(std::size_t threads,
                          std::chrono::milliseconds queueLimit = std::chrono::milliseconds::max());
    /// Runs what is still queued, then ends the threads and joins them. Post nothing
    /// from now on.
    ~BlockingPool();
    BlockingPool(const BlockingPool &) = delete;
    BlockingPool &operator=(const BlockingPool &) = delete;

    /// Queues \p task for the next free thread.
    void post(std::function<void()> task);
    /// How long work may wait in the queue for a thread.
    std::chrono::milliseconds queueLimit() const { return queueLimit_; }

  private:
    void work();
    // Lets the threads end once the queue is empty, and joins them.
    void end();

    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    bool ending_ = false; // the destructor runs: a thread with nothing to run ends
    const std::chrono::milliseconds queueLimit_;
    std::vector<std::thread> threads_;
};

} // namespace qiro::http
