/*
 * Turns the settings of the login rules into fields of Thresholds. Two independent loaders fill
 * different fields, both reading in a fixed order and stopping at the first bad value, so the
 * error describes one setting and the fields after it keep what they held.
 */
#include "login/rules.hpp"

#include "login/client_address.hpp"
#include "text/decimal.hpp"
#include "text/setting.hpp"

namespace qiro::login {

bool parseThreshold(std::string_view text, std::int64_t &out) {
    return text::parseSigned(text, out);
}

namespace {

// The default goes through the same parser as a set value, so it must itself be a valid threshold.
bool readThreshold(const char *name, const char *def, std::int64_t &out, std::string &error) {
    std::string text = text::getEnv(name, def);
    if (parseThreshold(text, out))
        return true;
    error = std::string(name) + ": invalid value \"" + text +
            "\" (a whole number, with an optional + or -, from -9223372036854775808 to "
            "9223372036854775807)";
    return false;
}

} // namespace

bool loadRuleOptions(Thresholds &thresholds, std::string &error) {
    if (!text::readDuration("QIRO_BAN_COOLOFF", thresholds.BanCooloff, error) ||
        !text::readDuration("QIRO_LOCK_COOLOFF", thresholds.LockCooloff, error))
        return false;
    // Read unsigned and cast afterwards: the limit of 1000000 lets the cast keep the value, as 128
    // does for the prefix below.
    std::uint64_t devices = 0;
    if (!text::readCount("QIRO_TRUSTED_DEVICES", "0", 0, 1000000, devices, error))
        return false;
    thresholds.TrustedDevices = static_cast<std::int64_t>(devices);
    std::uint64_t prefix = 0;
    if (!text::readCount("QIRO_BAN_IPV6_PREFIX", "0", 0, 128, prefix, error))
        return false;
    thresholds.BanIPv6Prefix = static_cast<int>(prefix);
    std::string trusted = text::getEnv("QIRO_TRUSTED_ADDRESSES", "");
    // Receives the entry that parseAddressList rejected, so the message can quote it beside the
    // whole list.
    std::string bad;
    if (!parseAddressList(trusted, thresholds.TrustedAddresses, bad)) {
        error = "QIRO_TRUSTED_ADDRESSES: invalid entry \"" + bad + "\" in \"" + trusted +
                "\" (IPv4 or IPv6 addresses and CIDR prefixes, separated by commas)";
        return false;
    }
    return true;
}

bool loadThresholds(Thresholds &thresholds, std::string &error) {
    return readThreshold("QIRO_USER_LOCK_THRESHOLD", "3", thresholds.UserLock, error) &&
           readThreshold("QIRO_IP_BAN_THRESHOLD", "10", thresholds.IPBan, error);
}

} // namespace qiro::login
