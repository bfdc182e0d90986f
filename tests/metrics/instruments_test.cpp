/*
 * Checks the counter, the gauge and the histogram, first from one thread with values placed
 * exactly on and just past the bucket bounds, then from eight threads that update one shared set
 * of instruments.
 */
#include "metrics/instruments.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qiro::metrics {
namespace {

using std::chrono::nanoseconds;

TEST(Histogram, ABoundBelongsToItsOwnBucket) {
    struct Case {
        std::int64_t Nanos;
        std::size_t Bucket;
    };
    // Upper bounds are inclusive: 500000 ns is still bucket 0, and one nanosecond more is bucket
    // 1. Whatever exceeds 10 seconds lands in bucket 14, the last.
    const Case cases[] = {
        {0, 0},          {500000, 0},     {500001, 1},      {1000000, 1},      {2500000, 2},
        {2500001, 3},    {999999999, 10}, {1000000000, 10}, {10000000000, 13}, {10000000001, 14},
        {INT64_MAX, 14},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Histogram::bucketOf(nanoseconds(c.Nanos)), c.Bucket) << c.Nanos;
}

TEST(Histogram, CountsAndSumsWhatItObserves) {
    Histogram h;
    h.observe(nanoseconds(300000));
    h.observe(nanoseconds(700000));
    h.observe(nanoseconds(20000000000));
    h.observe(nanoseconds(-5)); // a clock that stepped back counts as no time at all
    EXPECT_EQ(h.count(), 4u);
    EXPECT_EQ(h.sumNanos(), 300000u + 700000u + 20000000000u);
    // Bucket 0 holds the 300000 ns value and the negative one, which counts as zero and so adds
    // nothing to the sum.
    EXPECT_EQ(h.bucket(0), 2u);
    EXPECT_EQ(h.bucket(1), 1u);
    EXPECT_EQ(h.bucket(Histogram::Buckets - 1), 1u);
}

// Many threads at once lose no observation: the counters are the hot path's only state.
TEST(Instruments, ConcurrentUpdatesAreAllCounted) {
    Counter counter;
    Gauge gauge;
    Histogram histogram;
    constexpr int Threads = 8;
    constexpr int Each = 50000;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < Each; ++i) {
                counter.add();
                gauge.add();
                histogram.observe(nanoseconds(1000));
                // Every add is paired with a sub, so the gauge must end at zero however the
                // threads interleave.
                gauge.sub();
            }
        });
    // The totals are final only after the joins: 8 * 50000 = 400000 observations.
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(counter.value(), std::uint64_t{Threads} * Each);
    EXPECT_EQ(gauge.value(), 0);
    EXPECT_EQ(histogram.count(), std::uint64_t{Threads} * Each);
    EXPECT_EQ(histogram.sumNanos(), std::uint64_t{Threads} * Each * 1000);
}

} // namespace
} // namespace qiro::metrics
