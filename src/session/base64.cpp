/*
 * Converts between bytes and padded base64url text. Decoding first checks the length, the padding,
 * each character and the unused trailing bits, and only then builds bytes, so the second pass can
 * use the lookup table without tests.
 */
#include "session/base64.hpp"

#include <array>
#include <cstdint>

namespace qiro::session {

namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte to its 6-bit value, or -1 for bytes outside the alphabet.
constexpr std::array<std::int8_t, 256> makeReverse() {
    // Zero is the value of 'A', so unused entries need -1 to be told apart from it.
    std::array<std::int8_t, 256> r{};
    for (auto &v : r)
        v = -1;
    for (int i = 0; i < 64; ++i)
        r[static_cast<unsigned char>(Alphabet[i])] = static_cast<std::int8_t>(i);
    return r;
}
constexpr auto Reverse = makeReverse();

} // namespace

std::string encodeBase64Url(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups of three: 4 bytes reserve 6 / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts to unsigned char keep bytes from 0x80 up from being sign-extended over their
        // neighbours.
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                          static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1]))
                              << 8 |
                          static_cast<unsigned char>(bytes[i + 2]);
        out += Alphabet[n >> 18 & 63];
        out += Alphabet[n >> 12 & 63];
        out += Alphabet[n >> 6 & 63];
        out += Alphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 0)
        return out;
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2)
        n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += Alphabet[n >> 18 & 63];
    out += Alphabet[n >> 12 & 63];
    // One leftover byte gives two characters and "==", two give three characters and "=": "A"
    // becomes "QQ==".
    out += rest == 2 ? Alphabet[n >> 6 & 63] : '=';
    out += '=';
    return out;
}

std::error_code decodeBase64Url(std::string_view text, std::string &out) {
    if (text.size() % 4 != 0)
        return SessionErrc::Base64Length;
    std::size_t pad = 0;
    // A non-empty text has at least four characters here, so the index size() - 2 is in range.
    if (!text.empty() && text.back() == '=')
        pad = text[text.size() - 2] == '=' ? 2 : 1;
    std::string_view data = text.substr(0, text.size() - pad);
    for (char c : data) {
        // At most two '=' were cut off, so one found here is misplaced, as in "A===", which leaves
        // "A=".
        if (c == '=')
            return SessionErrc::Base64Padding;
        if (Reverse[static_cast<unsigned char>(c)] < 0)
            return SessionErrc::Base64Character;
    }
    // An encoder leaves the bits below the last whole byte at zero; a text with other
    // bits there would decode to the same bytes, so it is refused to keep one spelling.
    if (pad == 2 && (Reverse[static_cast<unsigned char>(data.back())] & 0x0F) != 0)
        return SessionErrc::Base64TrailingBits;
    // Three characters carry 18 bits for two bytes, which leaves the low two unused.
    if (pad == 1 && (Reverse[static_cast<unsigned char>(data.back())] & 0x03) != 0)
        return SessionErrc::Base64TrailingBits;

    std::string bytes;
    bytes.reserve(data.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : data) {
        // Bits already written are never masked off; they shift out of the unsigned acc, and the &
        // 0xFF below ignores them.
        acc = acc << 6 | static_cast<std::uint32_t>(Reverse[static_cast<unsigned char>(c)]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>(acc >> bits & 0xFF);
        }
    }
    out = std::move(bytes);
    return {};
}

} // namespace qiro::session
