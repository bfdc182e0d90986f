// The session cookie's decoding: the signed codec, its base64url and the values' layout.
// Each is checked against its writer: what a reader accepts, the writer spells the same
// way (one spelling per value), and what the writer makes, the reader restores exactly.

#include "app/endpoint.hpp"
#include "session/base64.hpp"
#include "session/serialization.hpp"
#include "session/signed_cookie_codec.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace qiro::session;

constexpr std::string_view Name = qiro::app::SessionCookieName;

void check(bool ok, const char *what) {
    if (ok)
        return;
    std::fprintf(stderr, "cookie fuzz: %s\n", what);
    std::abort();
}

// A fixed clock, so that a timestamp the input names can be fresh or expired.
std::chrono::system_clock::time_point fixedNow() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
}

// Session values made of the input: pieces separated by NUL bytes, taken as key, value, ...
SessionValues valuesOf(std::string_view in) {
    SessionValues values;
    std::string key;
    bool haveKey = false;
    while (!in.empty()) {
        auto cut = in.find('\0');
        std::string piece(in.substr(0, cut));
        in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
        if (haveKey)
            values[key] = piece;
        else
            key = piece;
        haveKey = !haveKey;
    }
    return values;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char *>(data), size);
    static const SignedCookieCodec codec("fuzzing-key", fixedNow);

    // The codec on any text: a value it accepts, it writes back to the same values.
    SessionValues decoded{{"untouched", "x"}};
    SessionValues before = decoded;
    if (std::error_code ec = codec.decodeValue(Name, in, decoded)) {
        check(decoded == before, "a refused cookie changed the values");
    } else {
        std::string again;
        check(!codec.encodeValue(Name, decoded, again), "accepted values cannot be written");
        SessionValues back;
        check(!codec.decodeValue(Name, again, back) && back == decoded, "rewritten values differ");
    }

    // base64url: one spelling per byte string, in both directions.
    std::string bytes = "unchanged";
    if (!decodeBase64Url(in, bytes))
        check(encodeBase64Url(bytes) == in, "base64url accepted a second spelling");
    else
        check(bytes == "unchanged", "refused base64url changed the output");
    std::string round;
    check(!decodeBase64Url(encodeBase64Url(in), round) && round == in,
          "base64url did not restore the bytes");

    // The values' layout: the reader accepts only what the writer produces.
    SessionValues read;
    if (!deserializeValues(in, read))
        check(serializeValues(read) == in, "the layout reader accepted a second spelling");

    // Values made of the input survive the whole codec unless they are too long.
    SessionValues made = valuesOf(in);
    std::string cookie;
    if (std::error_code ec = codec.encodeValue(Name, made, cookie)) {
        check(ec == SessionErrc::ValueTooLong, "encoding failed for another reason than length");
        return 0;
    }
    SessionValues back;
    check(!codec.decodeValue(Name, cookie, back) && back == made, "decode(encode(x)) != x");
    SessionValues other;
    check(codec.decodeValue("another_cookie", cookie, other) == SessionErrc::NotValid,
          "a value made for one cookie name passed for another");
    return 0;
}
