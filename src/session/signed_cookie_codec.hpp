#pragma once

#include "session/serialization.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace qiro::session {

/// Where the codec and the session layer take the current time from; tests fix it.
using Clock = std::function<std::chrono::system_clock::time_point()>;

/// Signs session values into a cookie value and checks them on the way back. The value
/// is base64url("timestamp|payload|MAC"), the payload the base64url of the serialized
/// values, the MAC the HMAC-SHA-256 under the key of "name|timestamp|payload". Signed,
/// not encrypted: the client can read the values but not change or renew them.
/// Read-only after construction; any number of threads may use one codec.
class SignedCookieCodec {
  public:
    /// Longest cookie value written or accepted, in characters.
    static constexpr std::size_t MaxLength = 4096;
    /// Oldest timestamp accepted, in seconds before now.
    static constexpr std::int64_t MaxAge = 2592000;

    /// A codec signing with the bytes of \p key and reading the time from \p clock.
    explicit SignedCookieCodec(std::string key, Clock clock = std::chrono::system_clock::now);

    /// Encodes \p values for the cookie \p name into \p value. Fails with
    /// SessionErrc::ValueTooLong when the result exceeds MaxLength; \p value is then unchanged.
    std::error_code encodeValue(std::string_view name, const SessionValues &values,
                                std::string &value) const;

    /// Checks and decodes \p text, the value of cookie \p name, into \p values. Tests, in
    /// order: length (ValueTooLong), outer base64url (Base64…), two "|" (Malformed),
    /// MAC (NotValid), timestamp syntax (InvalidTimestamp), age (ExpiredTimestamp),
    /// payload base64url (Base64…), deserialization (Data…); all SessionErrc values. The first
    /// failing test's error comes back and \p values stays as it was.
    std::error_code decodeValue(std::string_view name, std::string_view text,
                                SessionValues &values) const;

    /// The current time from the codec's clock.
    std::chrono::system_clock::time_point now() const { return clock_(); }

  private:
    std::string mac(std::string_view name, std::string_view timestamp,
                    std::string_view payload) const;

    std::string key_;
    Clock clock_;
};

} // namespace qiro::session
