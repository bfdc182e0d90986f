/*
 * Gives the session layer's failures their texts and ties them to std::error_code. Code such as
 * the base64url decoder returns a bare SessionErrc, which converts through make_error_code into a
 * number paired with the one category object; message() turns that number back into text.
 */
#include "session/error.hpp"

namespace qiro::session {

namespace {

class SessionCategory : public std::error_category {
  public:
    const char *name() const noexcept override { return "session"; }
    std::string message(int ev) const override {
        // There is no default case, so compilers that check enum switches can report an enumerator
        // without a text.
        switch (static_cast<SessionErrc>(ev)) {
        case SessionErrc::ValueTooLong:
            return "signedcookie: the value is too long";
        case SessionErrc::Malformed:
            return "signedcookie: the value is malformed";
        case SessionErrc::NotValid:
            return "signedcookie: the value is not valid";
        case SessionErrc::InvalidTimestamp:
            return "signedcookie: invalid timestamp";
        case SessionErrc::ExpiredTimestamp:
            return "signedcookie: expired timestamp";
        case SessionErrc::Base64Length:
            return "illegal base64url data: length is not a multiple of 4";
        case SessionErrc::Base64Character:
            return "illegal base64url data: invalid character";
        case SessionErrc::Base64Padding:
            return "illegal base64url data: incorrect padding";
        case SessionErrc::Base64TrailingBits:
            return "illegal base64url data: non-zero trailing bits";
        case SessionErrc::DataFormat:
            return "session data: unknown format";
        case SessionErrc::DataTruncated:
            return "session data: truncated";
        case SessionErrc::DataLength:
            return "session data: length out of range";
        case SessionErrc::DataKeyOrder:
            return "session data: keys out of order";
        case SessionErrc::DataTrailingBytes:
            return "session data: trailing bytes";
        }
        // Reached for numbers that match no enumerator, such as 0, which stands for success in an
        // error_code.
        return "session: unknown error";
    }
};

} // namespace

const std::error_category &sessionCategory() {
    // Categories compare by address, so every code must refer to this single instance; it is
    // created on first use, which C++ makes thread-safe.
    static const SessionCategory category;
    return category;
}

std::error_code make_error_code(SessionErrc e) { return {static_cast<int>(e), sessionCategory()}; }

} // namespace qiro::session
