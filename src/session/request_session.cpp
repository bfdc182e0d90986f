/*
 * Gives handlers one request's session values out of a cookie and puts changed values back into
 * the response. Lookups and changes go through load, which decodes the cookie once and caches the
 * result; set and remove also raise the flag that writeBack tests. The write-back has to run after
 * the last change and before the response head goes out.
 */
#include "session/request_session.hpp"

#include "http/fields.hpp"

#include <boost/beast/http/field.hpp>

namespace qiro::session {

namespace {

std::string_view trimBlanks(std::string_view s) {
    constexpr std::string_view Blanks = " \t\r\n";
    std::size_t b = s.find_first_not_of(Blanks);
    // For a text of blanks alone b is npos, and substr(npos) would throw.
    if (b == std::string_view::npos)
        return {};
    return s.substr(b, s.find_last_not_of(Blanks) - b + 1);
}

bool isUsableValue(std::string_view v) {
    for (char c : v) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b > 0x7E || b == '"' || b == '\\')
            return false;
    }
    return true;
}

} // namespace

// The returned view points into the headers, so it must not be used once they change or go away.
std::optional<std::string_view> findCookie(const http::Fields &headers, std::string_view name) {
    for (const auto &field : headers) {
        if (field.name() != boost::beast::http::field::cookie)
            continue;
        std::string_view line(field.value().data(), field.value().size());
        while (!line.empty()) {
            std::size_t semi = line.find(';');
            std::string_view part = trimBlanks(line.substr(0, semi));
            // For "a=1; b=2" the first pass takes "a=1" and leaves " b=2"; the second takes "b=2"
            // and leaves nothing, which ends the loop.
            line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
            std::size_t eq = part.find('=');
            std::string_view key = part.substr(0, eq);
            if (key != name)
                continue;
            // Only the first "=" splits, so "n=a=b" has the value "a=b". A bare "n" counts as a
            // cookie with an empty value, which is usable.
            std::string_view value =
                eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
            // A lone quote is both front and back. The size test keeps it in place, so that
            // isUsableValue rejects it instead of seeing an empty value.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            if (isUsableValue(value))
                return value;
        }
    }
    return std::nullopt;
}

RequestSession::RequestSession(std::string cookieName, const http::Request &request,
                               web::RequestLog &log,
                               std::shared_ptr<const CookieSessionStore> store)
    : cookieName_(std::move(cookieName)), request_(request), log_(log), store_(std::move(store)) {}

RequestSession::Loaded &RequestSession::load() {
    if (loaded_)
        return *loaded_;
    // Filled before the cookie is looked up, so a missing or undecodable cookie also counts as
    // loaded and is not decoded or logged again.
    loaded_.emplace(Loaded{{}, store_->options()});
    auto cookie = findCookie(request_.headers(), cookieName_);
    if (!cookie)
        return *loaded_;
    // On failure decodeValue leaves the values untouched, so the request goes on empty.
    if (auto ec = store_->codec().decodeValue(cookieName_, *cookie, loaded_->Values))
        logError(ec);
    return *loaded_;
}

void RequestSession::logError(const std::error_code &ec) {
    log_.print("[sessions] ERROR! " + ec.message() + "\n");
}

std::optional<std::string> RequestSession::get(const std::string &key) {
    const auto &values = load().Values;
    auto it = values.find(key);
    if (it == values.end())
        return std::nullopt;
    return it->second;
}

void RequestSession::set(const std::string &key, std::string value) {
    load().Values[key] = std::move(value);
    // Raised after load has returned: if load throws, the flag stays as it was.
    modified_ = true;
}

void RequestSession::remove(const std::string &key) {
    load().Values.erase(key);
    modified_ = true;
}

// The flag is not cleared here, so each further call would add another header line. Removing the
// last key still sends a cookie, one with no entries.
void RequestSession::writeBack(web::TrackedResponse &response) {
    if (!modified_)
        return;
    // Modified implies loaded: set and remove load first.
    const Loaded &session = *loaded_;
    std::string value;
    if (auto ec = store_->codec().encodeValue(cookieName_, session.Values, value)) {
        logError(ec);
        return;
    }
    response.headers().insert(
        boost::beast::http::field::set_cookie,
        formatSetCookie(cookieName_, value, session.Options, store_->codec().now()));
}

} // namespace qiro::session
