#pragma once

// The attempt log on MariaDB: the users and login_log tables, and the login state kept
// beside them (login_state.hpp). The free functions are the same statements for the
// operator tool, which works on the tables directly.

#include "login/attempt_log.hpp"
#include "login_db/login_state.hpp"
#include "store/store.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qiro::login_db {

/// AttemptLog over the store handle \p db, which must outlive it. The reads that a synced
/// standby may serve (findUserById, findLastLogin, findDevices and the report's lists) go
/// to \p reads when it is given (a handle whose sessions read causally, on another node
/// of the same cluster), every write and every other read to \p db.
class MariaDbAttemptLog final : public login::AttemptLog {
  public:
    explicit MariaDbAttemptLog(store::Db &db, store::Db *reads = nullptr)
        : db_(db), reads_(reads != nullptr ? *reads : db) {}

    store::Error findUserByLogin(const std::string &login, login::User &user) override;
    store::Error findUserById(const std::optional<std::string> &userId, login::User &user) override;
    store::Error findLastLogin(std::int64_t userId,
                               std::optional<login::LoginRecord> &last) override;
    /// As AttemptLog::findDevices, from the successes the log records with a device.
    store::Error findDevices(std::int64_t userId,
                             std::vector<login::DeviceRecord> &devices) override;
    /// As AttemptLog::decideAttempt; see decideAttempt in login_state.hpp for the retries
    /// and for an answer lost on the way back.
    std::pair<login::Verdict, store::Error>
    decideAttempt(const std::string &ip, const std::string &login,
                  std::optional<std::int64_t> userId, login::Verdict verdict, store::Time at,
                  const login::Thresholds &limits, const login::AttemptExtras &extras) override;
    /// As AttemptLog::decideKnownAttempt, in one statement: the account lookup is made
    /// again inside the attempt's own (decideAttempt with a KnownAccount).
    std::pair<login::Verdict, store::Error>
    decideKnownAttempt(const std::string &ip, const std::string &login, const login::User &known,
                       login::Verdict verdict, store::Time at, const login::Thresholds &limits,
                       const login::AttemptExtras &extras) override;
    /// As AttemptLog::readReport, read from the login state, whose rows are checked
    /// against the log as they are read; the state is verified first (verifyState).
    store::Error readReport(const login::Thresholds &limits, login::ReportLists &report) override;
    store::Error ping() override;

  private:
    store::Db &db_;
    store::Db &reads_;
    BannedAddresses banned_;
};

/// Reads the account named \p login into \p user, the way a login attempt finds it (the
/// first match). Errc::NoRows when there is none, else the store's failure.
store::Error findUserByLogin(store::Db &db, const std::string &login, login::User &user);

/// Appends one attempt row; \p user may be null (user_id NULL). Returns the insert's error.
store::Error createLoginLog(store::Db &db, bool succeeded, const std::string &remoteAddr,
                            const std::string &login, const login::User *user);

/// The number of attempts of \p ip after its latest success (all of them when it never
/// succeeded): the count the ban rule compares. On a store failure 0 beside it.
std::pair<std::int64_t, store::Error> ipFailures(store::Db &db, const std::string &ip);

/// The number of attempts of account \p userId after its latest success: the count the
/// lock rule compares. On a store failure 0 beside it.
std::pair<std::int64_t, store::Error> userFailures(store::Db &db, std::int64_t userId);

/// Whether \p ip has \p limits.IPBan or more failures since its latest success.
/// On a store failure returns false beside the failure.
std::pair<bool, store::Error> isBannedIP(store::Db &db, const login::Thresholds &limits,
                                         const std::string &ip);

/// Whether \p user (may be null: then false, without touching the store) has
/// \p limits.UserLock or more failures since its latest success.
std::pair<bool, store::Error> isLockedUser(store::Db &db, const login::Thresholds &limits,
                                           const login::User *user);

/// ReportLists::BannedIPs, read from the login state; call verifyState first. On a store
/// failure, an empty list beside that failure.
std::pair<std::vector<std::string>, store::Error> bannedIPs(store::Db &db,
                                                            const login::Thresholds &limits);

/// ReportLists::LockedUsers, read as bannedIPs is.
std::pair<std::vector<std::string>, store::Error> lockedUsers(store::Db &db,
                                                              const login::Thresholds &limits);

/// bannedIPs and lockedUsers with the state rows read from \p reads (a causal reader on a
/// standby) and a row found out of step with the log recomputed on \p writes.
std::pair<std::vector<std::string>, store::Error> bannedIPs(store::Db &reads, store::Db &writes,
                                                            const login::Thresholds &limits);
std::pair<std::vector<std::string>, store::Error> lockedUsers(store::Db &reads, store::Db &writes,
                                                              const login::Thresholds &limits);

} // namespace qiro::login_db
