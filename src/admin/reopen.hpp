#pragma once

// Re-opening banned addresses and locked accounts by changing the log, never deleting
// from it.

#include "admin/console.hpp"
#include "admin/database.hpp"

#include <cstdint>
#include <string>

namespace qiro::admin {

/// An account as the tool names it: its id, its login, and whether its users row is gone
/// (the login is then the one the report shows for it).
struct NamedAccount {
    std::int64_t ID = 0;
    std::string Login;
    bool Removed = false;
};

/// How the tool's lines name \p a: "\"alice\" (id 1)", or "\"alice\" (id 42, no users
/// row)".
std::string accountName(const NamedAccount &a);

/// The account with the id \p id into \p out: from users, or once its row is gone, from the
/// log. Refused when neither holds the id; Store.
Outcome accountById(const Database &db, std::int64_t id, NamedAccount &out);

/// Re-opens the client address \p address by appending a successful attempt for it with
/// no account (user_id NULL), so that its earlier failures no longer count; no account's
/// lock or previous login changes. An IPv6 address whose ban counts by its prefix
/// (QIRO_BAN_IPV6_PREFIX) re-opens that prefix. Prints what it did; an address without
/// failures since its latest success is left as it is. Store on failure (nothing written).
Outcome unban(const Console &console, const Database &db, const std::string &address);

/// unban for every address the report lists as banned, in one transaction, after
/// confirm (\p assumeYes). The failures of confirm; Store (nothing written).
Outcome unbanAll(const Console &console, const Database &db, bool assumeYes);

/// Re-opens the account the service finds under \p login by detaching its failed
/// attempts since its latest success from it (user_id NULL; the typed login and the
/// address stay, so the address's ban count is unchanged). Prints what it did. When no
/// account has the login, the account whose users row is gone and that the report shows
/// under exactly \p login. Refused when there is none, or several (to be named by id);
/// Store (nothing written).
Outcome unlock(const Console &console, const Database &db, const std::string &login);

/// unlock for the account with id \p id, whether or not its users row is still there.
/// Refused when neither users nor the log holds the id; Store (nothing written).
Outcome unlockId(const Console &console, const Database &db, std::int64_t id);

/// unlock for every locked account, in one transaction, after confirm (\p assumeYes).
/// The failures of confirm; Store (nothing written).
Outcome unlockAll(const Console &console, const Database &db, bool assumeYes);

} // namespace qiro::admin
