#pragma once

// One login attempt as the rule sees it: what was typed, from where and when, and what the
// attempt's device cookie claims. Made by the handler from the form and the request, so
// that the rule depends on no wire format.

#include "store/store.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qiro::login {

/// Bytes of a trusted device's id.
inline constexpr std::size_t DeviceIdBytes = 16;

/// What a valid device cookie says: the account it was set for and the device's id.
struct DeviceClaim {
    std::int64_t UserId = 0;
    std::string Device; ///< DeviceIdBytes bytes
};

/// A login attempt, as posted.
struct LoginAttempt {
    /// The posted "login" field, as typed.
    std::string Login;
    /// The posted "password" field.
    std::string Password;
    /// The client's address: the whole X-Forwarded-For value when there is one, else the
    /// peer as host:port.
    std::string Address;
    /// When the attempt was made; its row records it.
    store::Time At{};
    /// What the attempt's device cookie claims, when it carries a valid one.
    std::optional<DeviceClaim> Device;
};

/// A new random device id (DeviceIdBytes bytes); empty when the system's random source
/// fails.
std::string newDeviceId();

} // namespace qiro::login
