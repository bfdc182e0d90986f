#pragma once

// The login state kept beside login_log (db/schema.sql, "Derived state"): per address and
// per account, the failures since the latest success. An attempt is decided and recorded
// in one statement that locks both rows, so attempts on one address or account are
// decided one after another by every service process, while others never wait. The rows
// are a cache of the log: they follow every change made to it and are recomputed where
// they no longer match it.

#include "login/attempt_log.hpp"
#include "login/rules.hpp"
#include "login_db/db_settings.hpp"
#include "login/user.hpp"
#include "store/store.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace qiro::login_db {

/// Addresses found banned lately, so that their next attempts are decided without waiting
/// for the address's state row (qiro_attempt_banned) as long as the ban stands: an attack
/// from one banned address is then not decided one attempt after another. Only a hint:
/// the database decides every attempt. Bounded: addresses of up to MaxAddressBytes, at
/// most Capacity of them, forgotten all at once when full. Safe to share between threads.
class BannedAddresses {
  public:
    static constexpr std::size_t Capacity = 4096;
    static constexpr std::size_t MaxAddressBytes = 255;

    bool contains(const std::string &ip) const;
    void add(const std::string &ip);
    void remove(const std::string &ip);

  private:
    mutable std::mutex mu_;
    std::unordered_set<std::string> addresses_;
};

/// The account an attempt expects its lookup to find (decideAttempt).
struct KnownAccount {
    std::string Fingerprint; ///< accountFingerprint of that account
};

/// Decides one attempt on \p db and appends its row, as one transaction: the ban test on
/// \p ip, then the lock test on \p userId (none: no account), each against \p limits,
/// and where neither refuses,
/// \p verdict (LookupFailed, NoAccount, WrongPassword or Granted) stands. The row holds
/// \p at, \p userId, \p login, \p ip and succeeded 1 for Granted only. Deadlocks are
/// retried. On a store failure the attempt is refused: Verdict::DecisionFailed beside the
/// failure; its row (a failure) is still appended when the database takes it. When the
/// answer was lost once the decision was sent, the attempt is settled (settleAttempt):
/// Granted when its row records a success, refused when it records a refusal, and the
/// verdict of its decision when it had left none and was decided then. With \p banned,
/// addresses refused as banned are kept there, and their next attempts decided the way
/// that does not wait for the address's row while the ban stands.
///
/// With \p known, the account lookup of \p login is made again inside the same statement
/// (reading users under a shared lock, so that the decision still sees every attempt
/// decided before it), and the attempt is decided only while it finds the account whose
/// accountFingerprint is \p known's; otherwise nothing is decided or written and
/// Verdict::AccountChanged comes back. That comes back too when the statement fails on the
/// server, as the lookup in it may be what failed: no row is written then, and the caller
/// decides anew from a lookup of its own.
///
/// \p extras carry the options' part: the address's ban counted by its BanKey, a trusted
/// address never banned, the cool-offs of \p limits, and a trusted Device judged by its
/// own failures (Verdict::DeviceRefused at limits.TrustedDevices) instead of the lock.
/// The whole attempt takes no longer than the calling thread's store::DeadlineScope
/// allows: a held lock is waited for while two lock waits still fit, then the attempt is
/// refused and its row recorded without waiting for the state rows (qiro_refused).
std::pair<login::Verdict, store::Error> decideAttempt(store::Db &db, const login::Thresholds &limits,
                                               const std::string &ip, const std::string &login,
                                               std::optional<std::int64_t> userId, login::Verdict verdict,
                                               store::Time at, BannedAddresses *banned = nullptr,
                                               const KnownAccount *known = nullptr,
                                               const login::AttemptExtras &extras = login::AttemptExtras{});

/// What the attempt's statement computes from the users row the lookup answers, to tell
/// whether it is still \p user: the SHA-256, in lowercase hexadecimal, of its id, login,
/// password hash and salt (lengths before the texts that could hold the separator).
std::string accountFingerprint(const login::User &user);

/// What settling an attempt found, or did.
enum class Settled : std::int64_t {
    Written = 0,   ///< it had left no row; its refusal was recorded now
    Refused = 1,   ///< its row records a refusal
    Succeeded = 2, ///< its row records a success
    Decided = 3,   ///< it had left no row; it was decided now (SettleResult::Outcome)
};

/// The answer of settleAttempt.
struct SettleResult {
    Settled How = Settled::Written;
    /// Settled::Decided only: the verdict the attempt was decided and recorded with
    login::Verdict Outcome = login::Verdict::DecisionFailed;
};

/// Settles an attempt decided by decideAttempt whose answer was lost, by its \p ip,
/// \p login, \p userId and \p at: once the attempt no longer runs (its locks are waited
/// for), its row decides; an attempt without a row is decided now with the same \p verdict
/// and \p extras (\p known: only while the account is still that one, else it is recorded
/// as refused), and can then no longer be carried out, on a cluster as well. Lock conflicts
/// and lost answers are asked again. The store's failure, if it could not be settled
/// (Settled::Written beside it).
std::pair<SettleResult, store::Error>
settleAttempt(store::Db &db, const login::Thresholds &limits, const std::string &ip,
              const std::string &login, std::optional<std::int64_t> userId, login::Verdict verdict,
              store::Time at, const KnownAccount *known = nullptr,
              const login::AttemptExtras &extras = login::AttemptExtras{});

/// The text of db/schema.sql, built into the program.
std::string_view schemaScript();

/// Installs the derived part of the schema again (tables if missing, routines and
/// triggers replaced) and rebuilds every state row. The store's failure, if any.
store::Error installState(store::Db &db);

/// The version of the derived part built into the program (qiro_state_version in
/// db/schema.sql); 0 if the built-in script has none.
std::int64_t builtInStateVersion();

/// Installs the derived part (installState) when the database holds none or another
/// version of it. The store's failure, if any.
store::Error ensureCurrentState(store::Db &db);

/// Recomputes every state row that differs from login_log, one key at a time under that
/// key's lock, so that attempts go on meanwhile (qiro_state_rebuild).
store::Error rebuildState(store::Db &db);

/// Makes the state fit to be read by the report: recomputes the keys of refusals recorded
/// past a held lock (qiro_refused), installs the state when its tables, routines or
/// triggers are missing, and rebuilds it when the newest log row is not accounted for
/// (rows written or removed without the triggers: TRUNCATE, a restore).
store::Error verifyState(store::Db &db);

/// State rows that differ from what login_log says, per table.
struct StateCheck {
    std::int64_t AddressRows = 0;
    std::int64_t AddressesWrong = 0;
    std::int64_t AccountRows = 0;
    std::int64_t AccountsWrong = 0;
};

/// Compares every state row with the log; the counts, or the store's failure.
std::pair<StateCheck, store::Error> checkState(store::Db &db);

} // namespace qiro::login_db
