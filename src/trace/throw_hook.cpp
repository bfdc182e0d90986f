// Wraps the runtime's __cxa_throw so that every throw records its thread's call stack
// before unwinding destroys it. Kept apart from <cxxabi.h>, whose declaration of the
// function differs from the compiler's built-in one.

#include "trace/throw_hook.hpp"

#include <boost/stacktrace/safe_dump_to.hpp>

#include <dlfcn.h>

#include <cstdlib>

namespace {

// Recorded without allocating: the failure thrown may be std::bad_alloc.
constexpr std::size_t MaxFrames = 128;
thread_local const void *ThrowFrames[MaxFrames + 1];
thread_local std::size_t ThrowFrameCount = 0;

using CxaThrow = void (*)(void *, void *, void (*)(void *));

// The next definition after ours: the C++ runtime's, or in an AddressSanitizer build the
// sanitizer's interceptor, which prepares the stack for unwinding and then calls the
// runtime's. Both hooks run, ours first.
CxaThrow realCxaThrow() {
    static CxaThrow real = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
    return real;
}

} // namespace

extern "C" void __cxa_throw(void *thrown, void *type, void (*destroy)(void *)) {
    std::size_t n = boost::stacktrace::safe_dump_to(0, ThrowFrames, sizeof ThrowFrames);
    ThrowFrameCount = n > 0 ? n - 1 : 0; // the dump ends with a null frame
    CxaThrow real = realCxaThrow();
    if (real == nullptr)
        std::abort();
    real(thrown, type, destroy);
    std::abort(); // the real one never returns
}

namespace qiro::trace {

const void *const *lastThrowFrames(std::size_t &count) {
    count = ThrowFrameCount;
    return ThrowFrames;
}

void setLastThrowFrames(const void *const *frames, std::size_t count) {
    if (count > MaxFrames)
        count = MaxFrames;
    for (std::size_t i = 0; i < count; ++i)
        ThrowFrames[i] = frames[i];
    ThrowFrames[count] = nullptr;
    ThrowFrameCount = count;
}

} // namespace qiro::trace
