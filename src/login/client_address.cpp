#include "login/client_address.hpp"

#include "text/ascii.hpp"
#include "text/decimal.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>

namespace qiro::login {

namespace {

using Bytes = std::array<unsigned char, 16>;

// Clears the bits of \p bytes past the first \p length.
void clearPast(Bytes &bytes, int length) {
    for (int i = 0; i < 16; ++i) {
        int kept = std::clamp(length - 8 * i, 0, 8);
        bytes[i] &= static_cast<unsigned char>(0xff00u >> kept);
    }
}

// Whether \p a and \p b agree in their first \p length bits.
bool samePrefix(Bytes a, Bytes b, int length) {
    clearPast(a, length);
    clearPast(b, length);
    return a == b;
}

// One entry of the trusted list: an address, optionally "/" and a prefix length, with no
// bits set past the prefix.
std::optional<AddressPrefix> parseNetwork(std::string_view text) {
    std::size_t slash = text.find('/');
    std::optional<AddressPrefix> net = parseAddress(text.substr(0, slash));
    if (!net || slash == std::string_view::npos)
        return net;
    std::uint64_t length = 0;
    if (!text::parseDigits(text.substr(slash + 1), net->IPv6 ? 128 : 32, length))
        return std::nullopt;
    net->Length = static_cast<int>(length);
    Bytes masked = net->Bytes;
    clearPast(masked, net->Length);
    if (masked != net->Bytes)
        return std::nullopt;
    return net;
}

} // namespace

std::optional<AddressPrefix> parseAddress(std::string_view text) {
    // inet_pton reads up to a NUL and has no business with ports, brackets, zones or
    // blanks: anything beyond the characters of the two text forms is refused first.
    if (text.empty() || text.size() > INET6_ADDRSTRLEN ||
        text.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
        return std::nullopt;
    std::string zeroEnded(text);
    AddressPrefix a;
    a.IPv6 = text.find(':') != std::string_view::npos;
    if (inet_pton(a.IPv6 ? AF_INET6 : AF_INET, zeroEnded.c_str(), a.Bytes.data()) != 1)
        return std::nullopt;
    a.Length = a.IPv6 ? 128 : 32;
    return a;
}

bool parseAddressList(std::string_view text, std::vector<AddressPrefix> &out, std::string &bad) {
    std::vector<AddressPrefix> list;
    if (text.empty()) {
        out = std::move(list);
        return true;
    }
    for (;;) {
        std::size_t comma = text.find(',');
        std::string_view entry = text::trimBlanks(text.substr(0, comma));
        std::optional<AddressPrefix> net = parseNetwork(entry);
        if (!net) {
            bad = std::string(entry);
            return false;
        }
        list.push_back(*net);
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    out = std::move(list);
    return true;
}

bool isTrustedAddress(const std::vector<AddressPrefix> &trusted, std::string_view clientAddress) {
    if (trusted.empty())
        return false;
    std::optional<AddressPrefix> client = parseAddress(clientAddress);
    if (!client)
        return false;
    return std::any_of(trusted.begin(), trusted.end(), [&](const AddressPrefix &net) {
        return net.IPv6 == client->IPv6 && samePrefix(net.Bytes, client->Bytes, net.Length);
    });
}

std::optional<std::string> ipv6BanKey(std::string_view clientAddress, int prefixLength) {
    if (prefixLength < 1 || prefixLength > 128)
        return std::nullopt;
    std::optional<AddressPrefix> client = parseAddress(clientAddress);
    if (!client || !client->IPv6)
        return std::nullopt;
    clearPast(client->Bytes, prefixLength);
    char buf[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, client->Bytes.data(), buf, sizeof buf) == nullptr)
        return std::nullopt;
    return std::string(buf) + "/" + std::to_string(prefixLength);
}

} // namespace qiro::login
