#pragma once

// What the application reads and writes about accounts and login attempts, whatever
// holds them: MariaDB in the service (mariadb_attempt_log.hpp), memory in the fuzz
// targets. Built in main and passed to the login policy, the handlers and the report.

#include "login/rules.hpp"
#include "login/user.hpp"
#include "store/store.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qiro::login {

/// How an attempt ends. The numbers are those of the attempt functions in db/schema.sql
/// (its table of answers).
enum class Verdict : std::int64_t {
    LookupFailed = 0,  ///< the account lookup failed: refused, whatever else holds
    Banned = 1,        ///< the address is at or over its threshold
    Locked = 2,        ///< the account is at or over its threshold
    NoAccount = 3,     ///< no account has the login name
    WrongPassword = 4, ///< the password does not match
    Granted = 5,       ///< the password matches and nothing refuses the attempt
    /// decideKnownAttempt only: the account is no longer the one the verdict was computed
    /// from; nothing was decided or written
    AccountChanged = 6,
    /// the attempt came from a trusted device of the account, which has made as many
    /// failures since its latest success as it may (QIRO_TRUSTED_DEVICES)
    DeviceRefused = 7,
    /// the decision itself failed (the store's failure comes beside it): refused. Never
    /// sent to the database, and no row holds it
    DecisionFailed = 8,
};

/// What the database's attempt functions answer where they decided nothing and wrote no
/// row; a decision answers its Verdict. db/schema.sql lists both with these numbers.
enum class StoreAnswer : std::int64_t {
    /// qiro_attempt_banned: the address is not banned after all (or the attempt is not one
    /// it takes): the attempt is decided the usual way
    NotBanned = -1,
    /// the account is not the one the verdict was computed from (p_verdict 6)
    AccountChanged = -2,
    /// qiro_attempt_fast: a state row is missing or out of step with the log, or the
    /// attempt names a device: the attempt goes to qiro_attempt
    StateOutOfStep = -3,
};

/// What an attempt carries beside its address, login and account, for the options of the
/// rules; all empty when every option is off.
struct AttemptExtras {
    /// The key the address's ban is counted by where it is not the address itself (its
    /// IPv6 prefix); the row records it.
    std::optional<std::string> BanKey;
    /// The device (16 bytes) that a valid device cookie for the attempt's account names:
    /// while it is trusted, its own failures decide instead of the account's lock.
    std::optional<std::string> Device;
    /// The device (16 bytes) a success without one makes; its row records it.
    std::optional<std::string> NewDevice;
    /// The address is trusted: it is never banned.
    bool TrustedAddress = false;
};

/// The two lists of GET /report.
struct ReportLists {
    /// Client addresses now banned: first those without any success, then those whose
    /// failures since their latest success reach the threshold, each group in byte order.
    std::vector<std::string> BannedIPs;
    /// Login names of the accounts now locked, in the same two groups, each in the order
    /// of the account ids; the login is the one typed at the account's first success, or
    /// at its first attempt when it never succeeded.
    std::vector<std::string> LockedUsers;
};

/// \p report as GET /report's body: {"banned_ips":[...],"locked_users":[...]}, compact, each
/// string a JSON literal as text::appendJsonString writes it.
std::string reportJson(const ReportLists &report);

/// The accounts and the log of attempts. Every operation may be called from any thread.
class AttemptLog {
  public:
    virtual ~AttemptLog() = default;

    /// Reads the account named \p login into \p user (the first match). Errc::NoRows when
    /// there is none, else the store's failure.
    virtual store::Error findUserByLogin(const std::string &login, User &user) = 0;

    /// Reads the account whose id is \p userId (decimal text as a session holds it; none
    /// matches nothing) into \p user. Errc::NoRows when there is none, else the store's
    /// failure.
    virtual store::Error findUserById(const std::optional<std::string> &userId, User &user) = 0;

    /// Sets \p last to the older of the two most recent successful logins of account
    /// \p userId (the only one when there is one; none without any). A row that cannot be
    /// read sets none. The query's failure comes back, \p last then as it was.
    virtual store::Error findLastLogin(std::int64_t userId, std::optional<LoginRecord> &last) = 0;

    /// Decides one attempt and appends its row, as one step: the ban test on \p ip, then
    /// the lock test on \p userId (none: no account), each against \p limits, and where
    /// neither refuses, \p verdict (LookupFailed, NoAccount, WrongPassword or Granted)
    /// stands. The row holds \p at, \p userId, \p login, \p ip and succeeded 1 for Granted
    /// only. \p extras carry what the options of \p limits need (AttemptExtras). On a store
    /// failure the attempt is refused: Verdict::LookupFailed beside the failure.
    virtual std::pair<Verdict, store::Error>
    decideAttempt(const std::string &ip, const std::string &login,
                  std::optional<std::int64_t> userId, Verdict verdict, store::Time at,
                  const Thresholds &limits, const AttemptExtras &extras) = 0;

    /// As decideAttempt, for an account read by an earlier attempt: \p known is what the
    /// lookup of \p login found then, and \p verdict was computed from it. The account is
    /// read again in the same step, and the attempt is decided only while the lookup still
    /// finds \p known; otherwise nothing is decided or written and Verdict::AccountChanged
    /// comes back (also when the step failed in a way that may be the lookup's: the attempt
    /// is then decided anew). This default looks the account up first and then decides (two
    /// steps); a store that can do both in one overrides it.
    virtual std::pair<Verdict, store::Error>
    decideKnownAttempt(const std::string &ip, const std::string &login, const User &known,
                       Verdict verdict, store::Time at, const Thresholds &limits,
                       const AttemptExtras &extras);
    /// Sets \p devices to the devices trusted for account \p userId, the latest login
    /// first, at most 20. The query's failure comes back. This default knows none.
    virtual store::Error findDevices(std::int64_t userId, std::vector<DeviceRecord> &devices) {
        (void)userId;
        devices.clear();
        return {};
    }

    /// Reads both lists of the report against \p limits into \p report. On a store
    /// failure, that failure, and \p report is left as it was.
    virtual store::Error readReport(const Thresholds &limits, ReportLists &report) = 0;

    /// Asks the store one trivial question: its failure, or none when it answers.
    virtual store::Error ping() = 0;
};

} // namespace qiro::login
