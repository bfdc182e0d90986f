#pragma once

// The text of a failure for the reports of whoever catches it: the exception's own text,
// and the call stack of the place that raised it when a stack source is installed. The
// source (src/trace) is linked only into the programs that report stacks, so that the
// others carry no replacement of the runtime's throw.

#include <string>
#include <string_view>
#include <vector>

namespace qiro::http {

/// Frames to leave out of a stack text: a frame is dropped when its function name
/// contains one of these texts (for instance the catching stage's own frames).
struct StackFilter {
    std::string_view Omit1;
    std::string_view Omit2;
};

/// Produces the stack text of the failure most recently thrown on the calling thread,
/// leaving out the frames named by the filter.
using StackTextSource = std::string (*)(StackFilter filter);

/// Installs \p source for lastThrowStackText(); null removes it. Meant to be called
/// once, before any thread reports a failure.
void setStackTextSource(StackTextSource source);

/// The stack text of the failure most recently thrown on this thread, from the throwing
/// function outward, as the installed source writes it (see trace/stack_text.hpp); empty
/// when no source is installed or nothing was thrown on this thread.
std::string lastThrowStackText(StackFilter filter = {});

/// The record of the calling thread's last throw (its return addresses), as a failure
/// carried to another thread takes it along: saved where it was thrown, put in place where
/// it is thrown again, so that its stack text is that of the first throw.
using ThrowRecord = std::vector<const void *>;
struct ThrowRecordHooks {
    void (*Save)(ThrowRecord &out) = nullptr;
    void (*Restore)(const ThrowRecord &record) = nullptr;
};

/// Installs the hooks of the stack source (src/trace); none by default, and then a failure
/// carried across threads has the stack text of the thread it is thrown again on.
void setThrowRecordHooks(ThrowRecordHooks hooks);

/// The calling thread's record of its last throw; empty without hooks.
ThrowRecord saveThrowRecord();
/// Makes \p record the calling thread's record of its last throw.
void restoreThrowRecord(const ThrowRecord &record);

/// The text of the exception now being handled (inside a catch block): what() of a
/// std::exception, a thrown string itself, else "unknown failure (<type>)".
std::string currentFailureText();

} // namespace qiro::http
