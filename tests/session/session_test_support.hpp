#pragma once

// What the session tests share: a fixed clock, the cookie name, a captured request log.

#include "session/signed_cookie_codec.hpp"
#include "web/request_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qiro::session::test {

constexpr std::int64_t Now = 1420200000; // Fri, 02 Jan 2015 12:00:00 UTC
inline const std::string Name = "morvek_web_session";

inline Clock fixedClock(std::int64_t secs) {
    return [secs] { return std::chrono::system_clock::time_point(std::chrono::seconds(secs)); };
}

/// The cookie value of \p values under \p codec; encoding must succeed.
inline std::string encoded(const SignedCookieCodec &codec, const SessionValues &values,
                           const std::string &name = Name) {
    std::string value;
    EXPECT_FALSE(codec.encodeValue(name, values, value));
    return value;
}

/// A request log whose entries land in lines.
struct CapturedLog {
    std::vector<std::string> Lines;
    web::RequestLog Log{[this](std::string_view s) { Lines.emplace_back(s); }};
};

} // namespace qiro::session::test
