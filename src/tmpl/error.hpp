#pragma once

#include <string>
#include <system_error>

namespace qiro::tmpl {

/// The kinds of failure of the template engine.
enum class Errc {
    Read = 1,        ///< a template file could not be read
    Parse,           ///< a template text does not parse, or a name is defined twice
    Unescapable,     ///< a template the engine cannot escape safely
    MissingTemplate, ///< no template of the requested name
    Execute,         ///< a failure while rendering (field through none, a failing function, ...)
};

/// The error category of the template engine ("tmpl").
const std::error_category &category();
std::error_code make_error_code(Errc e);

/// A failure of the engine: its kind, and a text naming the template and line:col.
/// A default-constructed Error means success.
struct Error {
    std::error_code Code;
    std::string Text;

    explicit operator bool() const { return static_cast<bool>(Code); }
};

/// An Error of kind \p e with \p text.
inline Error makeError(Errc e, std::string text) {
    return Error{make_error_code(e), std::move(text)};
}

} // namespace qiro::tmpl

template <> struct std::is_error_code_enum<qiro::tmpl::Errc> : std::true_type {};
