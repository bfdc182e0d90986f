#include "http/blocking.hpp"

#include "http/failure_text.hpp"
#include "http/wire.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <exception>
#include <thread>

namespace qiro::http {

BlockingPool::BlockingPool(std::size_t threads) {
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i)
        std::thread([this] { work(); }).detach();
}

void BlockingPool::post(std::function<void()> task) {
    {
        std::lock_guard lock(mu_);
        tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
}

void BlockingPool::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mu_);
            ready_.wait(lock, [this] { return !tasks_.empty(); });
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

void runBlocking(const std::function<void()> &work) {
    Wire *wire = currentWire();
    if (wire == nullptr || wire->Pool == nullptr || !wire->onLoop()) {
        work();
        return;
    }
    // The coroutine waits on a timer that never runs out; the pool's thread cancels it,
    // on the loop, once the work is done.
    boost::asio::steady_timer done(wire->Socket.get_executor());
    done.expires_at(boost::asio::steady_timer::time_point::max());
    std::exception_ptr failure;
    ThrowRecord record;
    wire->Pool->post([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
            record = saveThrowRecord();
        }
        boost::asio::post(done.get_executor(), [&done] { done.cancel(); });
    });
    boost::system::error_code ec;
    done.async_wait((*wire->Yield)[ec]);
    currentWire() = wire;
    if (failure) {
        restoreThrowRecord(record);
        std::rethrow_exception(failure);
    }
}

} // namespace qiro::http
