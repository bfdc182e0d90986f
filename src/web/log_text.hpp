#pragma once

#include "http/request.hpp"

#include <string>
#include <string_view>

namespace qiro::web {

/// The client address the request log shows: "X-Real-IP" when non-empty, else
/// "X-Forwarded-For" when non-empty (the first occurrence, whole), else the peer as
/// host:port with an IPv6 host in square brackets.
std::string clientAddress(const http::Request &request);

} // namespace qiro::web
