#pragma once

// Where a failure was raised: every throw on a thread records that thread's call stack,
// so that whoever catches it can report the frames from the throwing function outward.

#include <cstddef>
#include <string>
#include <string_view>

namespace qiro::http {

/// Frames to leave out of a stack text: a frame is dropped when its function name
/// contains one of these texts (for instance the catching stage's own frames).
struct StackFilter {
    std::string_view Omit1;
    std::string_view Omit2;
};

/// The stack text of the failure most recently thrown on this thread, from the throwing
/// function outward. Each frame is "file:line (0xaddr)\n"; when the source file can be
/// read, "\tfunc: source line\n" follows, the function name unqualified, "???" for what
/// cannot be determined. Throw machinery frames are left out, and frames named by
/// \p filter. Empty when nothing was thrown on this thread.
std::string lastThrowStackText(StackFilter filter = {});

/// The text of the exception now being handled (inside a catch block): what() of a
/// std::exception, a thrown string itself, else "unknown failure (<type>)".
std::string currentFailureText();

/// The unqualified function name of a demangled \p name: namespaces, classes, the
/// parameter list and trailing qualifiers removed; "???" when empty.
std::string unqualifiedName(std::string_view name);

} // namespace qiro::http
