#pragma once

#include "http/request.hpp"
#include "session/cookie_session_store.hpp"
#include "web/request_log.hpp"
#include "web/tracked_response.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qiro::session {

/// The handlers' view of one request's session: text values carried in the signed
/// cookie. The cookie is read at the first get, set or remove and never again; a
/// cookie that fails to decode is logged and the request goes on with an empty session.
/// Belongs to its request's thread alone.
class RequestSession {
  public:
    /// A session for cookie \p cookieName of \p request; nothing is read yet. Load and
    /// write-back errors go to \p log. \p request and \p log must outlive the session.
    RequestSession(std::string cookieName, const http::Request &request, web::RequestLog &log,
                   std::shared_ptr<const CookieSessionStore> store);

    /// The value stored under \p key, or none when the key is absent.
    std::optional<std::string> get(const std::string &key);
    /// Stores \p value under \p key and marks the session modified, even when unchanged.
    void set(const std::string &key, std::string value);
    /// Removes \p key and marks the session modified, even when it was absent.
    void remove(const std::string &key);

    /// True once set or remove has run in this request.
    bool isModified() const { return modified_; }

    /// The write-back: when modified, adds one "Set-Cookie" line with the encoded values
    /// to \p response's headers (next to any others). Nothing when not modified; when
    /// encoding fails, one "[sessions] ERROR! ..." log line and no header.
    void writeBack(web::TrackedResponse &response);

  private:
    struct Loaded {
        SessionValues Values;
        CookieOptions Options;
    };

    Loaded &load();
    void logError(const std::error_code &ec);

    std::string cookieName_;
    const http::Request &request_;
    web::RequestLog &log_;
    std::shared_ptr<const CookieSessionStore> store_;
    std::optional<Loaded> loaded_;
    bool modified_ = false;
};

/// The first usable value of cookie \p name among \p headers' "Cookie" lines, in header
/// order. One pair of enclosing double quotes is dropped; a value that then holds a byte
/// below 0x20 or above 0x7E, a double quote or a backslash is passed over. None when no
/// usable cookie of that name is present.
std::optional<std::string_view> findCookie(const http::Fields &headers, std::string_view name);

} // namespace qiro::session
