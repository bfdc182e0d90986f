#pragma once

// Where clients reach the service: its port and the name of its session cookie.

#include <string_view>

namespace qiro::app {

/// The port the service listens on.
inline constexpr unsigned ServicePort = 8080;

/// The name of the session cookie.
inline constexpr std::string_view SessionCookieName = "morvek_web_session";

} // namespace qiro::app
