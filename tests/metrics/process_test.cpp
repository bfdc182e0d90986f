/*
 * Reads the figures of the running process, opens one descriptor and starts one thread, reads them
 * again, and expects both counts to have risen by exactly one.
 */
#include "metrics/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qiro::metrics {
namespace {

TEST(ProcessFigures, FollowTheProcess) {
    ProcessFigures before = readProcessFigures();
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::thread extra;
    bool stop = false;
    std::mutex mu;
    std::condition_variable cv;
    extra = std::thread([&] {
        std::unique_lock lock(mu);
        // Keeps the thread alive until the second reading is done. The predicate also covers a
        // stop that is set before the wait begins.
        cv.wait(lock, [&] { return stop; });
    });
    ProcessFigures during = readProcessFigures();
    {
        // Setting stop under the mutex keeps the waiter from missing the notification between its
        // check and its sleep.
        std::lock_guard lock(mu);
        stop = true;
    }
    cv.notify_all();
    extra.join();
    ::close(fd);

    EXPECT_EQ(during.OpenFds, before.OpenFds + 1);
    EXPECT_EQ(during.Threads, before.Threads + 1);
    EXPECT_GT(before.ResidentBytes, 1024 * 1024);
    EXPECT_GE(before.VirtualBytes, before.ResidentBytes);
    EXPECT_GE(before.CpuSeconds, 0);
    double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The test program started moments ago; /proc counts in clock ticks.
    EXPECT_LE(before.StartTimeSeconds, now + 1);
    EXPECT_GT(before.StartTimeSeconds, now - 600);
}

} // namespace
} // namespace qiro::metrics
