#pragma once

// Where the operator tool reads and writes: the standard streams, or test files.

#include "store/store.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

namespace qiro::admin {

/// Failure kinds of the operator tool; each decides the exit status.
enum class Errc {
    BadInput = 1, ///< unknown subcommand, missing or malformed argument (exit 2)
    Store,        ///< the database cannot be reached or refused a statement (exit 2)
    Refused,      ///< a well-formed request the tool declines, e.g. an existing login (exit 1)
};
const std::error_category &category();
std::error_code make_error_code(Errc e);

/// The outcome of a subcommand: no code on success, else the kind and the one line that
/// explains it (without the program name and line end).
struct Outcome {
    std::error_code Code;
    std::string Line;
    explicit operator bool() const { return static_cast<bool>(Code); }
};

/// An Outcome of kind \p kind with \p line.
inline Outcome failure(Errc kind, std::string line) {
    return {make_error_code(kind), std::move(line)};
}

/// The Outcome for a store failure: Store, naming an unreachable server as such.
Outcome storeFailure(const store::Error &err);

/// The streams a subcommand uses. Terminal prompts (passwords, confirmations) are read
/// from In when it is a terminal.
struct Console {
    std::FILE *In = stdin;
    std::FILE *Out = stdout;
    std::FILE *Err = stderr;

    /// Writes \p text to Out as it is.
    void print(std::string_view text) const;
    /// Whether In / Out is a terminal.
    bool inTerminal() const;
    bool outTerminal() const;
};

/// \p text with every control byte, every byte of a bidirectional control and every byte
/// outside valid UTF-8 written as "\xHH" (login::shownText), so that bytes a client chose (a
/// typed login, a forwarded address) cannot move the cursor, reorder what the terminal
/// shows or rewrite an operator's terminal.
std::string printable(std::string_view text);

/// \p t as the tool shows a time: local time with six digits of fraction and the zone's
/// offset, "2025-03-14 10:42:07.118200 +0000", so that the times of a table line up and
/// read the same on any host.
std::string shownTime(store::Time t);

} // namespace qiro::admin

template <> struct std::is_error_code_enum<qiro::admin::Errc> : std::true_type {};
