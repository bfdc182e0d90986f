#pragma once

#include "app/user.hpp"
#include "http/request.hpp"
#include "store/store.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace qiro::app {

/// The shared store handle, created by init.
extern std::unique_ptr<store::Db> db;
/// Failed attempts since the latest success that lock an account.
extern std::int64_t UserLockThreshold;
/// Failed attempts since the latest success that ban a client address.
extern std::int64_t IPBanThreshold;

/// The store settings from QIRO_DB_USER, QIRO_DB_PASSWORD, QIRO_DB_HOST, QIRO_DB_PORT and
/// QIRO_DB_NAME, each with its default when unset or empty. Never fails.
store::Config configFromEnv();

/// Reads the pool's limits into \p config: QIRO_DB_MAX_OPEN (default 32, 1 to 100000),
/// QIRO_DB_MAX_IDLE (default QIRO_DB_MAX_OPEN, 0 to QIRO_DB_MAX_OPEN) and QIRO_DB_WAIT_MS
/// (default 60000, 0 to 3600000) and QIRO_DB_REUSE_STATEMENTS (default 0, 0 or 1), each
/// decimal digits only. False, with \p error naming
/// the setting, its text and the range, when one is not valid; \p config is then unchanged.
bool loadPoolSettings(store::Config &config, std::string &error);

/// Sets UserLockThreshold and IPBanThreshold from QIRO_USER_LOCK_THRESHOLD (default 3) and
/// QIRO_IP_BAN_THRESHOLD (default 10). False, with \p error naming the setting and its
/// text, when one is not a valid threshold; the thresholds read before it are kept.
bool loadThresholds(std::string &error);

/// Why a login attempt failed; the texts are never shown to users.
enum class LoginErrc { BannedIP = 1, LockedUser, UserNotFound, WrongPassword };
const std::error_category &loginCategory();
std::error_code make_error_code(LoginErrc e);

extern const std::error_code ErrBannedIP;      ///< "Banned IP"
extern const std::error_code ErrLockedUser;    ///< "Locked user"
extern const std::error_code ErrUserNotFound;  ///< "Not found user"
extern const std::error_code ErrWrongPassword; ///< "Wrong password"

/// Outcome of attemptLogin: the account on success, else the failure (a failure kind,
/// or a store failure of the account lookup, with its detail in Message).
struct LoginResult {
    std::optional<User> Account;
    std::error_code Err;
    std::string Message;
};

/// The client address of a login attempt: the whole X-Forwarded-For value when it is
/// non-empty, else the peer as host:port.
std::string remoteAddr(const http::Request &request);

/// Decides one login attempt from the posted "login" and "password" and records it in
/// login_log, whatever the outcome. Ban test first, then lock test, then existence, then
/// the password, decided in one transaction with the row (decideAttempt). A store failure
/// of the lookup or of the decision refuses the attempt: that failure comes back.
LoginResult attemptLogin(http::Request &request);

/// Reads the account named \p login into \p user, the way a login attempt finds it (the
/// first match). Errc::NoRows when there is none, else the store's failure.
store::Error findUserByLogin(const std::string &login, User &user);

/// The number of attempts of \p ip after its latest success (all of them when it never
/// succeeded): the count the ban rule compares. On a store failure 0 beside it.
std::pair<std::int64_t, store::Error> ipFailures(const std::string &ip);

/// The number of attempts of account \p userId after its latest success: the count the
/// lock rule compares. On a store failure 0 beside it.
std::pair<std::int64_t, store::Error> userFailures(std::int64_t userId);

/// Whether \p ip has IPBanThreshold or more failures since its latest success.
/// On a store failure returns false beside the failure.
std::pair<bool, store::Error> isBannedIP(const std::string &ip);

/// Whether \p user (may be null: then false, without touching the store) has
/// UserLockThreshold or more failures since its latest success.
std::pair<bool, store::Error> isLockedUser(const User *user);

/// Appends one attempt row; \p user may be null (user_id NULL). Returns the insert's error.
store::Error createLoginLog(bool succeeded, const std::string &remoteAddr, const std::string &login,
                            const User *user);

/// The account whose id the session holds (\p userId: decimal text, or none). Any failure,
/// and no such account, give none.
std::optional<User> getCurrentUser(const std::optional<std::string> &userId);

/// Client addresses now banned: first those without any success, then those whose failures
/// since their latest success reach the threshold, each group in byte order. Read from the
/// login state (login_state.hpp), whose rows are checked against the log as they are read;
/// call verifyState first. On a store failure, an empty list beside that failure.
std::pair<std::vector<std::string>, store::Error> bannedIPs();

/// Login names of the accounts now locked, in the same two groups as bannedIPs, each in
/// the order of the account ids; the login is the one typed at the account's first
/// success, or at its first attempt when it never succeeded.
std::pair<std::vector<std::string>, store::Error> lockedUsers();

} // namespace qiro::app

template <> struct std::is_error_code_enum<qiro::app::LoginErrc> : std::true_type {};
