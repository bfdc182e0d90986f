/*
 * Turns a caught exception into report text, and passes stack text and throw records through
 * function pointers installed at run time. While a pointer is null, its call yields an empty
 * result or does nothing.
 */
#include "http/failure_text.hpp"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

namespace qiro::http {

namespace {

// Constant initialization means an installer running during another file's static initialization
// is not overwritten later.
constinit std::atomic<StackTextSource> Source{nullptr};

} // namespace

void setStackTextSource(StackTextSource source) { Source.store(source); }

namespace {
constinit std::atomic<void (*)(ThrowRecord &)> SaveHook{nullptr};
constinit std::atomic<void (*)(const ThrowRecord &)> RestoreHook{nullptr};
} // namespace

void setThrowRecordHooks(ThrowRecordHooks hooks) {
    SaveHook.store(hooks.Save);
    RestoreHook.store(hooks.Restore);
}

ThrowRecord saveThrowRecord() {
    ThrowRecord record;
    // Loaded once, so the pointer tested is the one called even if the hook is replaced meanwhile.
    if (auto save = SaveHook.load())
        save(record);
    return record;
}

void restoreThrowRecord(const ThrowRecord &record) {
    if (auto restore = RestoreHook.load())
        restore(record);
}

std::string lastThrowStackText(StackFilter filter) {
    StackTextSource source = Source.load();
    return source ? source(filter) : std::string();
}

std::string currentFailureText() {
    try {
        // Rethrows the exception being handled to sort it by type; with none active this ends in
        // std::terminate.
        throw;
    } catch (const std::exception &e) {
        return e.what();
    } catch (const std::string &s) {
        return s;
    } catch (const char *s) {
        return s ? s : "unknown failure";
    } catch (...) {
        std::string text = "unknown failure";
        if (std::type_info *type = abi::__cxa_current_exception_type()) {
            int status = 0;
            // The demangled name is malloc'd, hence std::free; a thrown int gives "unknown failure
            // (int)".
            std::unique_ptr<char, void (*)(void *)> demangled(
                abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
            text += " (";
            text += (status == 0 && demangled) ? demangled.get() : type->name();
            text += ')';
        }
        return text;
    }
}

} // namespace qiro::http
