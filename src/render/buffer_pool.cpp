#include "render/buffer_pool.hpp"

namespace qiro::render {

namespace {
// A buffer that grew past this is not kept: one huge page must not pin its memory.
constexpr std::size_t MaxKeptCapacity = 1 << 20;
} // namespace

std::string BufferPool::take() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || idle_.empty())
        return {};
    std::string b = std::move(idle_.back());
    idle_.pop_back();
    return b;
}

void BufferPool::give(std::string buffer) {
    buffer.clear();
    if (buffer.capacity() > MaxKeptCapacity)
        return;
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || idle_.size() >= MaxIdle)
        return;
    idle_.push_back(std::move(buffer));
}

std::size_t BufferPool::idle() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

} // namespace qiro::render
