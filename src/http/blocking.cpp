#include "http/blocking.hpp"

#include "http/failure_text.hpp"
#include "http/wire.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <thread>

namespace qiro::http {

BlockingPool::BlockingPool(std::size_t threads, std::chrono::milliseconds queueLimit)
    : queueLimit_(queueLimit) {
    std::size_t n = std::max<std::size_t>(threads, 1);
    try {
        threads_.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            threads_.emplace_back([this] { work(); });
    } catch (...) {
        end(); // the threads already started
        throw;
    }
}

BlockingPool::~BlockingPool() { end(); }

void BlockingPool::end() {
    {
        std::lock_guard lock(mu_);
        ending_ = true;
    }
    ready_.notify_all();
    for (std::thread &t : threads_)
        t.join();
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
            ready_.wait(lock, [this] { return ending_ || !tasks_.empty(); });
            if (tasks_.empty())
                return; // ending, and nothing left to run
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

bool runBlocking(const std::function<void()> &work) {
    Wire *wire = currentWire();
    if (wire == nullptr || wire->Pool == nullptr || !wire->onLoop()) {
        work();
        return true;
    }
    // Whether a thread took the work or the coroutine gave up on it first: whichever comes
    // first decides, and the other side sees it. Shared, since a task given up on stays
    // queued until a thread meets it and skips it.
    enum : int { Queued, Taken, Abandoned };
    struct Fate {
        std::atomic<int> State{Queued};
        bool Ended = false; // on the loop: the work ended and the timer below was cancelled
    };
    auto fate = std::make_shared<Fate>();
    // The coroutine waits on a timer that runs out at the queue limit; once the work is
    // done, the pool's thread has it cancelled on the loop.
    boost::asio::steady_timer done(wire->Socket.get_executor());
    auto limit = wire->Pool->queueLimit();
    if (limit == std::chrono::milliseconds::max())
        done.expires_at(boost::asio::steady_timer::time_point::max());
    else
        done.expires_after(limit);
    std::exception_ptr failure;
    ThrowRecord record;
    wire->Pool->post([&, fate] {
        int queued = Queued;
        if (!fate->State.compare_exchange_strong(queued, Taken))
            return; // given up on: the caller and all this refers to are gone
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
            record = saveThrowRecord();
        }
        boost::asio::post(done.get_executor(), [fate, &done] {
            fate->Ended = true;
            done.cancel();
        });
    });
    boost::system::error_code ec;
    done.async_wait((*wire->Yield)[ec]);
    currentWire() = wire;
    if (!fate->Ended) {
        // The limit ran out: unless a thread took the work meanwhile, it is not run.
        int queued = Queued;
        if (fate->State.compare_exchange_strong(queued, Abandoned))
            return false;
        // Taken: it runs, its own waits bounded; the coroutine waits for it to end.
        while (!fate->Ended) {
            done.expires_at(boost::asio::steady_timer::time_point::max());
            done.async_wait((*wire->Yield)[ec]);
            currentWire() = wire;
        }
    }
    if (failure) {
        restoreThrowRecord(record);
        std::rethrow_exception(failure);
    }
    return true;
}

} // namespace qiro::http
