#pragma once

// The instruments a request updates: a counter, a gauge and a histogram with fixed
// bounds, each a handful of relaxed atomics. An observation takes no lock and allocates
// nothing; reading them is for the scrape, which may see one instrument a few
// observations ahead of another.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qiro::metrics {

/// A count that only grows.
class Counter {
  public:
    void add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::uint64_t> value_{0};
};

/// A figure that goes up and down (connections open now).
class Gauge {
  public:
    void add(std::int64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
    void sub(std::int64_t n = 1) { value_.fetch_sub(n, std::memory_order_relaxed); }
    void set(std::int64_t v) { value_.store(v, std::memory_order_relaxed); }
    std::int64_t value() const { return value_.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::int64_t> value_{0};
};

/// Upper bounds, in seconds, of the latency histograms: 0.5 ms to 10 s, a login's
/// few milliseconds in the middle.
inline constexpr std::array<double, 14> LatencyBounds = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

/// A latency histogram over LatencyBounds: a duration falls in the first bucket whose
/// bound it does not exceed, or in the last (+Inf) one. The sum is kept in nanoseconds.
class Histogram {
  public:
    static constexpr std::size_t Buckets = LatencyBounds.size() + 1;

    /// Records one duration; a negative one counts as zero.
    void observe(std::chrono::nanoseconds d);
    /// Index of the bucket \p d falls in.
    static std::size_t bucketOf(std::chrono::nanoseconds d);

    /// Observations in bucket \p i alone (not cumulative).
    std::uint64_t bucket(std::size_t i) const { return counts_[i].load(std::memory_order_relaxed); }
    std::uint64_t count() const;
    /// Sum of the observed durations, in nanoseconds.
    std::uint64_t sumNanos() const { return sumNanos_.load(std::memory_order_relaxed); }

  private:
    std::array<std::atomic<std::uint64_t>, Buckets> counts_{};
    std::atomic<std::uint64_t> sumNanos_{0};
};

} // namespace qiro::metrics
