#pragma once

// Where a failure was raised: every throw on a thread records that thread's call stack
// (trace/throw_hook.cpp), so that whoever catches it can report the frames from the
// throwing function outward. Linking this library installs stackText() as the source of
// http::lastThrowStackText().

#include "http/failure_text.hpp"

#include <string>
#include <string_view>

namespace qiro::trace {

/// The stack text of the failure most recently thrown on this thread, from the throwing
/// function outward. Each frame is "file:line (0xaddr)\n"; when the source file can be
/// read, "\tfunc: source line\n" follows, the function name unqualified, "???" for what
/// cannot be determined. Throw machinery frames are left out, and frames named by
/// \p filter. Empty when nothing was thrown on this thread.
std::string stackText(http::StackFilter filter = {});

/// The unqualified function name of a demangled \p name: namespaces, classes, the
/// parameter list and trailing qualifiers removed; "???" when empty.
std::string unqualifiedName(std::string_view name);

} // namespace qiro::trace
