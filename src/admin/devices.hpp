#pragma once

// The devices trusted for an account (QIRO_TRUSTED_DEVICES): listed from the log, and
// revoked by detaching them from the account's log rows.

#include "admin/console.hpp"
#include "admin/database.hpp"
#include "admin/reopen.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qiro::admin {

/// A device trusted for an account: one with a success of the account in the log.
struct TrustedDevice {
    std::string Device; ///< its id, 16 bytes
    store::Time LatestSuccess;
    std::string IP;            ///< the client address of that success
    std::int64_t Failures = 0; ///< the device's attempts after it
};

/// The devices trusted for account \p userId, the latest success first. Store on failure.
Outcome trustedDevices(const Database &db, std::int64_t userId, std::vector<TrustedDevice> &out);

/// \p devices as aligned columns: the id in hexadecimal, the latest success, its address and
/// the failures since; with trusted devices on, also "open", or "refused" once the failures
/// reach db.Limits.TrustedDevices.
std::string deviceTable(const Database &db, const std::vector<TrustedDevice> &devices);

/// Prints the devices trusted for \p account (deviceTable), or "no trusted devices".
/// Store on failure.
Outcome listDevices(const Console &console, const Database &db, const NamedAccount &account);

/// Revokes the trusted device \p device (16 bytes) of \p account, or with \p all every one
/// of them after confirm (\p assumeYes): in one transaction, detaches each from the
/// account's log rows (device set to NULL) and deletes its state row, and prints a line
/// for each. A device the account does not trust is left as it is. The failures of
/// confirm; Store (nothing written).
Outcome revokeDevices(const Console &console, const Database &db, const NamedAccount &account,
                      const std::string &device, bool all, bool assumeYes);

} // namespace qiro::admin
