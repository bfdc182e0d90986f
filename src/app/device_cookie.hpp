#pragma once

// The trusted-device cookie (QIRO_TRUSTED_DEVICES): set by a successful login, it names the
// account and a random device id, signed with the session key. An attempt that carries a
// valid one for the account it logs in to is judged by that device's own failures instead
// of the account's lock, while the log shows the device has logged in to the account.

#include "http/request.hpp"
#include "login/attempt.hpp"
#include "session/signed_cookie_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qiro::app {

/// The name of the device cookie.
inline constexpr std::string_view DeviceCookieName = "morvek_web_device";

using login::DeviceClaim;
using login::DeviceIdBytes;

/// Reads and writes device cookies; read-only after construction, shared by all requests.
class DeviceCookies {
  public:
    /// Cookies signed with \p key (the session key), read with the time of \p clock.
    explicit DeviceCookies(std::string key, session::Clock clock = std::chrono::system_clock::now);

    /// What the request's device cookie names, when it carries one whose signature and age
    /// hold and whose values are an account id and a device id; none otherwise.
    std::optional<login::DeviceClaim> read(const http::Request &request) const;

    /// The Set-Cookie value naming account \p userId and \p device: HttpOnly, SameSite=Lax,
    /// for the whole site, as long-lived as a session cookie (renewed by each success).
    /// Empty when it cannot be encoded.
    std::string setCookie(std::int64_t userId, std::string_view device) const;

  private:
    session::SignedCookieCodec codec_;
};

} // namespace qiro::app
