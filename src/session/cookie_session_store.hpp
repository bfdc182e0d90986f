#pragma once

#include "session/signed_cookie_codec.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace qiro::session {

/// The attributes of every session cookie written; fixed for the life of the process.
struct CookieOptions {
    std::string Path = "/";
    std::string Domain;            ///< empty: not written
    std::int64_t MaxAge = 2592000; ///< seconds; Expires is written as now + MaxAge
    bool Secure = false;           ///< off: not written
    bool HttpOnly = false;         ///< off: not written
};

/// The process's one session store: the codec and the cookie attributes, shared
/// read-only by all requests. Nothing is kept on the server between requests.
class CookieSessionStore {
  public:
    /// A store signing with \p key, reading the time from \p clock.
    explicit CookieSessionStore(std::string key, Clock clock = std::chrono::system_clock::now)
        : codec_(std::move(key), std::move(clock)) {}

    const SignedCookieCodec &codec() const { return codec_; }
    const CookieOptions &options() const { return options_; }

  private:
    SignedCookieCodec codec_;
    CookieOptions options_;
};

/// The Set-Cookie line for cookie \p name with \p value under \p options, written at
/// \p now: "name=value; Path=/; Expires=Sun, 01 Feb 2015 12:00:00 UTC; Max-Age=2592000".
std::string formatSetCookie(std::string_view name, std::string_view value,
                            const CookieOptions &options,
                            std::chrono::system_clock::time_point now);

} // namespace qiro::session
