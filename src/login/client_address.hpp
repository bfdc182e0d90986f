#pragma once

// Client addresses as the rules' options see them: the text of an attempt's address read
// as one IPv4 or IPv6 address, the trusted networks it may fall in, and the IPv6 prefix
// its ban may be counted by.

#include "login/rules.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiro::login {

/// \p text read as exactly one IPv4 address in dotted decimal or one IPv6 address in any
/// of its text forms (no port, brackets, zone or surrounding spaces), as a prefix of its
/// whole length; none for anything else (a list, host:port, a name).
std::optional<AddressPrefix> parseAddress(std::string_view text);

/// Parses QIRO_TRUSTED_ADDRESSES: entries separated by commas (spaces around an entry are
/// ignored), each an address as parseAddress takes it, optionally followed by "/" and a
/// prefix length (0 to 32, or 0 to 128), whose bits past the prefix must be zero. True
/// with \p out set; false with \p bad set to the first entry that is not valid, \p out
/// then unchanged. The empty text is the empty list.
bool parseAddressList(std::string_view text, std::vector<AddressPrefix> &out, std::string &bad);

/// Whether \p clientAddress (an attempt's address text) parses as one address that lies
/// in one of \p trusted (an IPv4 entry matches IPv4 addresses only, an IPv6 one IPv6 ones).
bool isTrustedAddress(const std::vector<AddressPrefix> &trusted, std::string_view clientAddress);

/// The key the ban of \p clientAddress is counted by when \p prefixLength is 1 to 128 and
/// the text parses as one IPv6 address: its network of that length in the RFC 5952 text
/// form followed by "/" and the length ("2001:db8:1:2::/64"). None otherwise (an IPv4
/// address, any other text, or \p prefixLength 0): the address counts by itself.
std::optional<std::string> ipv6BanKey(std::string_view clientAddress, int prefixLength);

} // namespace qiro::login
