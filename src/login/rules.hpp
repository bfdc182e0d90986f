#pragma once

// The thresholds of the login rules and the options that soften them, as the settings
// give them at start-up.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qiro::login {

/// Parses a lock-out threshold: an optional "+" or "-", then one or more decimal digits
/// and nothing else, within the signed 64-bit range. False, leaving \p out as it was,
/// for anything else (" 3", "3.0", "three", an overflowing value).
bool parseThreshold(std::string_view text, std::int64_t &out);

/// One entry of QIRO_TRUSTED_ADDRESSES: an IPv4 or IPv6 network, an address being one of
/// the whole length.
struct AddressPrefix {
    bool IPv6 = false;
    /// The address in network order; an IPv4 one in the first four bytes.
    std::array<unsigned char, 16> Bytes{};
    /// Leading bits that count: 0 to 32 for IPv4, 0 to 128 for IPv6.
    int Length = 0;
};

/// The failure counts since the latest success at which the login rules refuse, and the
/// options that soften them (each off by default, which leaves the rules as they are).
struct Thresholds {
    /// Failed attempts of an account that lock it.
    std::int64_t UserLock = 3;
    /// Failed attempts from a client address that ban it.
    std::int64_t IPBan = 10;
    /// How long one attempt may take, lookup, decision and row together; once it is spent
    /// the attempt is refused and recorded without waiting for anything held.
    std::chrono::milliseconds AttemptBudget{10000};
    /// QIRO_BAN_COOLOFF: a ban no longer stands once its latest failure is older than this
    /// (its count stays: the next failure bans again); zero: bans stand until a success.
    std::chrono::microseconds BanCooloff{0};
    /// QIRO_LOCK_COOLOFF: the same for a lock.
    std::chrono::microseconds LockCooloff{0};
    /// QIRO_TRUSTED_DEVICES: wrong passwords a trusted device may make since its latest
    /// success, while the account's lock does not refuse it; zero: no device cookies.
    std::int64_t TrustedDevices = 0;
    /// QIRO_BAN_IPV6_PREFIX: IPv6 client addresses are banned by the failures of their
    /// prefix of this many bits; zero: by the whole address.
    int BanIPv6Prefix = 0;
    /// QIRO_TRUSTED_ADDRESSES: client addresses that are never banned.
    std::vector<AddressPrefix> TrustedAddresses;
};

/// Reads the options of the rules into \p thresholds: QIRO_BAN_COOLOFF and
/// QIRO_LOCK_COOLOFF (durations: "0", or a whole number followed by s, m, h or d),
/// QIRO_TRUSTED_DEVICES (0 to 1000000, decimal digits only), QIRO_BAN_IPV6_PREFIX (0 to
/// 128) and QIRO_TRUSTED_ADDRESSES (a comma-separated list of IPv4 and IPv6 addresses and
/// CIDR prefixes); unset or empty, each is off. False, with \p error naming the setting,
/// its text and what it takes, when one is not valid; the options read before it are kept.
bool loadRuleOptions(Thresholds &thresholds, std::string &error);

/// Reads \p thresholds from QIRO_USER_LOCK_THRESHOLD (default 3) and QIRO_IP_BAN_THRESHOLD
/// (default 10). False, with \p error naming the setting and its text, when one is not a
/// valid threshold; the thresholds read before it are kept.
bool loadThresholds(Thresholds &thresholds, std::string &error);

} // namespace qiro::login
