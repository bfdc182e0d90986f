// The sanitizer builds run the connections' coroutines on Boost.Context's ucontext fibers,
// which tell the sanitizers of every stack switch (CMakeLists.txt); the library as Debian
// builds it carries the fcontext ones only, so the per-thread record of the running fiber
// that the ucontext ones need is defined here. Empty in the other builds.

#if defined(BOOST_USE_UCONTEXT)

#include <boost/context/fiber.hpp>

#include <cstddef>

namespace boost::context::detail {

namespace {
// The fiber running on this thread; the thread's own context until a fiber runs.
thread_local fiber_activation_record *runningRecord = nullptr;
thread_local std::size_t recordUsers = 0;
} // namespace

fiber_activation_record_initializer::fiber_activation_record_initializer() noexcept {
    if (recordUsers++ == 0)
        runningRecord = new fiber_activation_record();
}

fiber_activation_record_initializer::~fiber_activation_record_initializer() {
    if (--recordUsers == 0) {
        delete runningRecord;
        runningRecord = nullptr;
    }
}

fiber_activation_record *&fiber_activation_record::current() noexcept {
    thread_local fiber_activation_record_initializer initializer;
    return runningRecord;
}

} // namespace boost::context::detail

#endif
