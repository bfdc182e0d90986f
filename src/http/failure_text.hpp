#pragma once

// The text of a failure for the reports of whoever catches it: the exception's own text,
// and the call stack of the place that raised it when a stack source is installed. The
// source (src/trace) is linked only into the programs that report stacks, so that the
// others carry no replacement of the runtime's throw.

#include <string>
#include <string_view>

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

/// The text of the exception now being handled (inside a catch block): what() of a
/// std::exception, a thrown string itself, else "unknown failure (<type>)".
std::string currentFailureText();

} // namespace qiro::http
