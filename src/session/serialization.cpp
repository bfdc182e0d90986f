#include "session/serialization.hpp"

#include <cstdint>

namespace qiro::session {

namespace {

constexpr char FormatV1 = '\x01';

void putNumber(std::string &out, std::uint64_t n) {
    while (n >= 0x80) {
        out += static_cast<char>((n & 0x7F) | 0x80);
        n >>= 7;
    }
    out += static_cast<char>(n);
}

// Reads bytes from untrusted input; every take is checked against what is left.
class Reader {
  public:
    explicit Reader(std::string_view bytes) : rest_(bytes) {}

    bool atEnd() const { return rest_.empty(); }
    std::size_t left() const { return rest_.size(); }

    std::error_code number(std::uint64_t &n) {
        n = 0;
        // Ten groups of 7 bits cover 64 bits; the tenth may hold only the top bit.
        for (int shift = 0; shift < 70; shift += 7) {
            if (rest_.empty())
                return SessionErrc::DataTruncated;
            auto b = static_cast<unsigned char>(rest_.front());
            rest_.remove_prefix(1);
            if (shift == 63 && b > 1)
                return SessionErrc::DataLength;
            n |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if ((b & 0x80) != 0)
                continue;
            // A zero last group is a longer spelling of a shorter number.
            if (b == 0 && shift > 0)
                return SessionErrc::DataLength;
            return {};
        }
        return SessionErrc::DataLength;
    }

    std::error_code text(std::string &out) {
        std::uint64_t len = 0;
        if (auto ec = number(len))
            return ec;
        if (len > rest_.size())
            return SessionErrc::DataTruncated;
        out.assign(rest_.substr(0, static_cast<std::size_t>(len)));
        rest_.remove_prefix(static_cast<std::size_t>(len));
        return {};
    }

  private:
    std::string_view rest_;
};

} // namespace

std::string serializeValues(const SessionValues &values) {
    std::string out(1, FormatV1);
    putNumber(out, values.size());
    for (const auto &[key, value] : values) {
        putNumber(out, key.size());
        out += key;
        putNumber(out, value.size());
        out += value;
    }
    return out;
}

std::error_code deserializeValues(std::string_view bytes, SessionValues &values) {
    if (bytes.empty() || bytes.front() != FormatV1)
        return SessionErrc::DataFormat;
    Reader in(bytes.substr(1));
    std::uint64_t count = 0;
    if (auto ec = in.number(count))
        return ec;
    // Each entry takes at least two bytes (two empty lengths), so a larger count is a lie.
    if (count > in.left() / 2)
        return SessionErrc::DataLength;
    SessionValues read;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string key, value;
        if (auto ec = in.text(key))
            return ec;
        if (auto ec = in.text(value))
            return ec;
        if (!read.empty() && !(read.rbegin()->first < key))
            return SessionErrc::DataKeyOrder;
        read.emplace_hint(read.end(), std::move(key), std::move(value));
    }
    if (!in.atEnd())
        return SessionErrc::DataTrailingBytes;
    values = std::move(read);
    return {};
}

} // namespace qiro::session
