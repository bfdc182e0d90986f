/*
 * Gives the session layer's failure values their message texts and lets them travel as
 * std::error_code. A function returning std::error_code can return a SessionErrc directly: the
 * conversion calls make_error_code, which pairs the number with the single category object.
 */
#include "session/error.hpp"

#include "text/failure.hpp"

namespace qiro::session {

namespace {
constexpr text::ErrorText<SessionErrc> Texts[] = {
    {SessionErrc::ValueTooLong, "signedcookie: the value is too long"},
    {SessionErrc::Malformed, "signedcookie: the value is malformed"},
    {SessionErrc::NotValid, "signedcookie: the value is not valid"},
    {SessionErrc::InvalidTimestamp, "signedcookie: invalid timestamp"},
    {SessionErrc::ExpiredTimestamp, "signedcookie: expired timestamp"},
    {SessionErrc::Base64Length, "illegal base64url data: length is not a multiple of 4"},
    {SessionErrc::Base64Character, "illegal base64url data: invalid character"},
    {SessionErrc::Base64Padding, "illegal base64url data: incorrect padding"},
    {SessionErrc::Base64TrailingBits, "illegal base64url data: non-zero trailing bits"},
    {SessionErrc::DataFormat, "session data: unknown format"},
    {SessionErrc::DataTruncated, "session data: truncated"},
    {SessionErrc::DataLength, "session data: length out of range"},
    {SessionErrc::DataKeyOrder, "session data: keys out of order"},
    {SessionErrc::DataTrailingBytes, "session data: trailing bytes"},
};
} // namespace

const std::error_category &sessionCategory() {
    // Error categories compare by address, so all codes must share this one object; a second
    // instance would make equal failures compare unequal. constinit requires its initialization at
    // compile time.
    static constinit const text::ErrorCategory<SessionErrc> category{"session", Texts,
                                                                     "session: unknown error"};
    return category;
}

// The enum starts at 1 because std::error_code treats 0 as success.
std::error_code make_error_code(SessionErrc e) { return {static_cast<int>(e), sessionCategory()}; }

} // namespace qiro::session
