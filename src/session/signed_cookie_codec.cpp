/*
 * Turns session values into a signed, timestamped cookie text and back. Encoding serializes,
 * encodes and signs the values, then encodes the whole; decoding goes the other way and checks the
 * MAC before it interprets the timestamp or payload. Both directions use the same mac method, so
 * changing its message layout makes cookies already issued fail.
 */
#include "session/signed_cookie_codec.hpp"

#include "session/base64.hpp"
#include "text/decimal.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <limits>
#include <stdexcept>

namespace qiro::session {

namespace {

// Rounds down also before 1970: half a second before the epoch gives -1, where a plain
// duration_cast would give 0.
std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

} // namespace

SignedCookieCodec::SignedCookieCodec(std::string key, Clock clock)
    : key_(std::move(key)), clock_(std::move(clock)) {
    // HMAC takes the key length as an int; this check keeps the cast in mac from changing the
    // value.
    if (key_.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::length_error("session signing key too long");
}

// Returns the 32 raw bytes of the MAC, not hex. With the name in the message, a value issued for
// one cookie fails under another name.
std::string SignedCookieCodec::mac(std::string_view name, std::string_view timestamp,
                                   std::string_view payload) const {
    std::string message;
    message.reserve(name.size() + timestamp.size() + payload.size() + 2);
    message.append(name).append(1, '|').append(timestamp).append(1, '|').append(payload);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // One-shot HMAC keeps its state on this call's stack, so concurrent requests share
    // nothing but the key.
    if (HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
             reinterpret_cast<const unsigned char *>(message.data()), message.size(), out,
             &len) == nullptr)
        throw std::runtime_error("HMAC-SHA-256 failed");
    return std::string(reinterpret_cast<const char *>(out), len);
}

std::error_code SignedCookieCodec::encodeValue(std::string_view name, const SessionValues &values,
                                               std::string &value) const {
    std::string payload = encodeBase64Url(serializeValues(values));
    std::string timestamp = std::to_string(unixSeconds(now()));
    std::string envelope = timestamp + "|" + payload + "|" + mac(name, timestamp, payload);
    std::string encoded = encodeBase64Url(envelope);
    // Base64 is applied twice: 4096 characters hold a 3072-byte envelope. Less a ten-digit
    // timestamp, two separators and 32 MAC bytes, that leaves 3028 payload characters, or 2271
    // serialized bytes.
    if (encoded.size() > MaxLength)
        return SessionErrc::ValueTooLong;
    value = std::move(encoded);
    return {};
}

std::error_code SignedCookieCodec::decodeValue(std::string_view name, std::string_view text,
                                               SessionValues &values) const {
    // Comes first to bound the decoding and hashing done for a value that may not be ours.
    if (text.size() > MaxLength)
        return SessionErrc::ValueTooLong;
    std::string envelope;
    if (auto ec = decodeBase64Url(text, envelope))
        return ec;

    // Only the first two "|" split: the raw MAC after them may hold that byte too.
    std::string_view env(envelope);
    std::size_t first = env.find('|');
    std::size_t second = first == std::string_view::npos ? first : env.find('|', first + 1);
    if (second == std::string_view::npos)
        return SessionErrc::Malformed;
    std::string_view timestamp = env.substr(0, first);
    // In "17|ab|..." the separators are at 2 and 5, so the payload starts at 3 and is 5 - 2 - 1 =
    // 2 long.
    std::string_view payload = env.substr(first + 1, second - first - 1);
    std::string_view received = env.substr(second + 1);

    std::string expected = mac(name, timestamp, payload);
    // The sizes must match first, because CRYPTO_memcmp reads that many bytes from both sides. Its
    // running time does not depend on where they differ.
    if (received.size() != expected.size() ||
        CRYPTO_memcmp(received.data(), expected.data(), expected.size()) != 0)
        return SessionErrc::NotValid;

    std::int64_t stamp = 0;
    // An optional sign, then decimal digits, nothing else, within 64 bits.
    if (!text::parseSigned(timestamp, stamp))
        return SessionErrc::InvalidTimestamp;
    // The limit itself passes: at time 3000000 the oldest accepted stamp is 408000, and 407999 has
    // expired.
    if (stamp < unixSeconds(now()) - MaxAge)
        return SessionErrc::ExpiredTimestamp;

    std::string serialized;
    if (auto ec = decodeBase64Url(payload, serialized))
        return ec;
    return deserializeValues(serialized, values);
}

} // namespace qiro::session
