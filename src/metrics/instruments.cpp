/*
 * Sorts latencies into fixed buckets and adds them to a running sum, using relaxed atomics, so a
 * concurrent reader may see a bucket raised before the sum.
 */
#include "metrics/instruments.hpp"

namespace qiro::metrics {

namespace {
// The bounds in nanoseconds, so that an observation compares integers only.
constexpr std::array<std::int64_t, LatencyBounds.size()> boundNanos() {
    std::array<std::int64_t, LatencyBounds.size()> out{};
    // Adding 0.5 makes the truncating cast round to nearest, so a product just under 500000 still
    // gives 500000.
    for (std::size_t i = 0; i < LatencyBounds.size(); ++i)
        out[i] = static_cast<std::int64_t>(LatencyBounds[i] * 1e9 + 0.5);
    return out;
}
constexpr std::array<std::int64_t, LatencyBounds.size()> BoundNanos = boundNanos();
} // namespace

std::size_t Histogram::bucketOf(std::chrono::nanoseconds d) {
    std::int64_t n = d.count();
    std::size_t i = 0;
    // Bounds are inclusive: 1000000 ns lands in bucket 1, 1000001 ns in bucket 2.
    while (i < BoundNanos.size() && n > BoundNanos[i])
        ++i;
    return i;
}

void Histogram::observe(std::chrono::nanoseconds d) {
    // Without this, the unsigned cast below would turn -1 into a huge sum.
    if (d.count() < 0)
        d = std::chrono::nanoseconds(0);
    counts_[bucketOf(d)].fetch_add(1, std::memory_order_relaxed);
    sumNanos_.fetch_add(static_cast<std::uint64_t>(d.count()), std::memory_order_relaxed);
}

std::uint64_t Histogram::count() const {
    std::uint64_t n = 0;
    for (const auto &c : counts_)
        n += c.load(std::memory_order_relaxed);
    return n;
}

} // namespace qiro::metrics
