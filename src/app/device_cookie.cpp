/*
 * Turns an account id and a raw device id into a signed cookie and back. setCookie writes the id
 * as decimal and the device as hex; read undoes both, and a missing cookie, a codec error or a
 * malformed value all give the same empty result, so callers cannot tell them apart.
 */
#include "app/device_cookie.hpp"

#include "session/cookie_session_store.hpp"
#include "session/request_session.hpp"
#include "text/decimal.hpp"
#include "text/hex.hpp"

namespace qiro::app {

namespace {
// Shared by read and setCookie: renaming either makes cookies already issued read as none.
constexpr std::string_view UserKey = "user_id";
constexpr std::string_view DeviceKey = "device";

// The bytes of \p hex, two lowercase digits a byte; false for anything else.
bool bytesOfHex(std::string_view hex, std::string &out) {
    if (hex.size() % 2 != 0)
        return false;
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int high = text::hexValue(hex[i]);
        int low = text::hexValue(hex[i + 1]);
        if (high < 0 || low < 0)
            return false;
        // The first digit is the high half: "7f" gives 7 * 16 + 15 = 127.
        out += static_cast<char>(high * 16 + low);
    }
    return true;
}
} // namespace

DeviceCookies::DeviceCookies(std::string key, session::Clock clock)
    : codec_(std::move(key), std::move(clock)) {}

std::optional<login::DeviceClaim> DeviceCookies::read(const http::Request &request) const {
    std::optional<std::string_view> text = session::findCookie(request.headers(), DeviceCookieName);
    if (!text)
        return std::nullopt;
    session::SessionValues values;
    if (codec_.decodeValue(DeviceCookieName, *text, values))
        return std::nullopt;
    auto user = values.find(std::string(UserKey));
    auto device = values.find(std::string(DeviceKey));
    if (user == values.end() || device == values.end())
        return std::nullopt;
    login::DeviceClaim claim;
    if (!text::parseSigned(user->second, claim.UserId))
        return std::nullopt;
    // Hex of even length can still decode to the wrong size, hence the second test.
    if (!bytesOfHex(device->second, claim.Device) || claim.Device.size() != login::DeviceIdBytes)
        return std::nullopt;
    return claim;
}

std::string DeviceCookies::setCookie(std::int64_t userId, std::string_view device) const {
    session::SessionValues values{
        {std::string(UserKey), std::to_string(userId)},
        {std::string(DeviceKey),
         text::toHex(reinterpret_cast<const unsigned char *>(device.data()), device.size())}};
    std::string value;
    if (codec_.encodeValue(DeviceCookieName, values, value))
        return {};
    session::CookieOptions options;
    options.HttpOnly = true;
    // With Lax, browsers leave the cookie out of cross-site POSTs.
    return session::formatSetCookie(DeviceCookieName, value, options, codec_.now()) +
           "; SameSite=Lax";
}

} // namespace qiro::app
