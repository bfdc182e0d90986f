#include "login_db/login_state.hpp"

#include "login_db/mariadb_attempt_log.hpp"
#include "login/store_diagnostics.hpp"
#include "store/script.hpp"
#include "text/decimal.hpp"
#include "text/hex.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>

namespace qiro::login_db {

namespace {

// Server error numbers met here.
constexpr unsigned int ErLockWaitTimeout = 1205;
constexpr unsigned int ErLockDeadlock = 1213;
constexpr unsigned int ErNoSuchTable = 1146;
constexpr unsigned int ErSpDoesNotExist = 1305;

// A deadlock or a lock wait that ran out rolls the whole statement back, so it may be
// sent again; a few tries are enough for what a bulk change from outside can cause.
constexpr int MaxLockRetries = 5;

bool isLockConflict(const store::Error &e) {
    return e == store::Errc::Server &&
           (e.ServerErrno == ErLockDeadlock || e.ServerErrno == ErLockWaitTimeout);
}

// Whether another try of a statement that may wait for a held lock fits the attempt's
// time: one wait for the try and one for recording the refusal must still fit.
bool timeForAnotherTry(const store::Db &db) {
    auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(db.lockWait());
    return store::timeLeft() > 2 * wait;
}

bool isMissingState(const store::Error &e) {
    return e == store::Errc::Server &&
           (e.ServerErrno == ErSpDoesNotExist || e.ServerErrno == ErNoSuchTable);
}

// The part of the schema that the programs may install: everything after the tables.
constexpr std::string_view DerivedMarker = "-- Derived state";

// After an install that failed, a missing state is not installed again for this long, so
// that a database where it cannot be installed is not asked on every attempt.
constexpr std::chrono::seconds InstallInterval{10};

store::Error installOnce(store::Db &db) {
    static std::mutex mu;
    static std::chrono::steady_clock::time_point lastFailure{};
    static bool failed = false;
    std::lock_guard lock(mu);
    auto now = std::chrono::steady_clock::now();
    if (failed && now - lastFailure < InstallInterval)
        return {store::make_error_code(store::Errc::Server),
                "the login state is missing and was not installed", 0};
    store::Error err = installState(db);
    failed = static_cast<bool>(err);
    lastFailure = now;
    return err;
}

// The statements of an attempt, by the function that decides it: qiro_attempt_fast for
// the usual attempt, qiro_attempt where that one finds a state row missing or out of step,
// qiro_attempt_banned for an address seen banned.
enum class Way { Fast, Full, Banned };

constexpr std::int64_t answer(login::StoreAnswer a) { return static_cast<std::int64_t>(a); }

// The account lookup of an attempt whose account was read earlier, as the function's
// verdict: the lookup has the same condition as its own statement and runs under a shared
// lock, so that the statement opens no consistent read before the attempt's locks are taken
// (its reads of the log must see every attempt decided before it). The verdict passed on is
// 6 when the account is not the one expected, or there is none (NULL).
#define QIRO_KNOWN_VERDICT                                                                         \
    "IF((SELECT SHA2(CONCAT_WS(0x1f, id, LENGTH(login), login, LENGTH(password_hash), "            \
    "password_hash, salt), 256) FROM users WHERE login = ? LIMIT 1 LOCK IN SHARE MODE) = ?, ?, 6)"
#define QIRO_KNOWN_ARGS "(?, ?, ?, ?, " QIRO_KNOWN_VERDICT ", ?, ?, ?, ?, ?, ?, ?, ?)"
#define QIRO_PLAIN_ARGS "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"

const char *attemptSql(Way way, bool known) {
    switch (way) {
    case Way::Fast:
        return known ? "SELECT qiro_attempt_fast" QIRO_KNOWN_ARGS
                     : "SELECT qiro_attempt_fast" QIRO_PLAIN_ARGS;
    case Way::Full:
        return known ? "SELECT qiro_attempt" QIRO_KNOWN_ARGS
                     : "SELECT qiro_attempt" QIRO_PLAIN_ARGS;
    case Way::Banned:
        break;
    }
    return known ? "SELECT qiro_attempt_banned" QIRO_KNOWN_ARGS
                 : "SELECT qiro_attempt_banned" QIRO_PLAIN_ARGS;
}

// The settle's arguments are an attempt's, in the same order.
const char *settleSql(bool known) {
    return known ? "SELECT qiro_settle" QIRO_KNOWN_ARGS : "SELECT qiro_settle" QIRO_PLAIN_ARGS;
}

#undef QIRO_KNOWN_VERDICT
#undef QIRO_KNOWN_ARGS
#undef QIRO_PLAIN_ARGS

// The ban threshold an attempt is tested against: none that a count reaches for a trusted
// address.
std::int64_t ipLimitFor(const login::Thresholds &limits, const login::AttemptExtras &extras) {
    return extras.TrustedAddress ? std::numeric_limits<std::int64_t>::max() : limits.IPBan;
}

// An optional text or byte string as a statement argument: NULL when there is none.
store::Arg optionalBytes(const std::optional<std::string> &v) {
    if (v)
        return std::string_view(*v);
    return store::Null{};
}

// Which state rows of the attempt another session holds, for the operator's line: each is
// tried without waiting. \p banKey is what the address's row is keyed by. Empty when
// neither is held now (the holder let go meanwhile, or the wait was for something else).
std::string heldLocks(store::Db &db, const std::string &banKey,
                      std::optional<std::int64_t> userId) {
    std::string held;
    std::int64_t one = 0;
    store::Error e =
        db.queryRow("SELECT 1 FROM ip_state WHERE ip_hash = UNHEX(SHA2(?, 256)) FOR UPDATE NOWAIT",
                    {std::string_view(banKey)}, {&one});
    if (isLockConflict(e))
        held += "the address's state row (ip_state)";
    if (userId) {
        e = db.queryRow("SELECT 1 FROM user_state WHERE user_id = ? FOR UPDATE NOWAIT", {*userId},
                        {&one});
        if (isLockConflict(e))
            held += std::string(held.empty() ? "" : " and ") + "the state row of account " +
                    std::to_string(*userId) + " (user_state)";
    }
    if (held.empty())
        return "";
    return "; " + held + " is held by another session (see information_schema.INNODB_TRX)";
}

// Records a refused attempt without waiting for its state rows, which may be what the
// attempt could not get (qiro_refused); with a database that lacks it, a plain insert.
// The attempt's own time may be spent: recording gets one lock wait of its own.
void recordRefusal(store::Db &db, const std::string &ip, const std::optional<std::string> &banKey,
                   const std::string &login, std::optional<std::int64_t> userId, store::Time at) {
    store::DeadlineScope grace(
        std::chrono::steady_clock::now() +
        std::max<std::chrono::steady_clock::duration>(db.lockWait(), std::chrono::seconds(1)));
    store::Arg user = store::Null{};
    if (userId)
        user = *userId;
    store::Error err =
        db.exec("CALL qiro_refused(?, ?, ?, ?, ?)",
                {std::string_view(ip), optionalBytes(banKey), std::string_view(login), user, at});
    if (isMissingState(err)) {
        login::User account;
        if (userId)
            account.ID = *userId;
        err = createLoginLog(db, false, ip, login, userId ? &account : nullptr);
    }
    if (err)
        login::noteStoreFailure("attempt insert", err);
}

} // namespace

std::string accountFingerprint(const login::User &user) {
    std::string joined = std::to_string(user.ID);
    for (const std::string *part : {&user.Login, &user.PasswordHash}) {
        joined += '\x1f';
        joined += std::to_string(part->size());
        joined += '\x1f';
        joined += *part;
    }
    joined += '\x1f';
    joined += user.Salt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(joined.data(), joined.size(), digest, &length, EVP_sha256(), nullptr);
    return text::toHex(digest, length);
}

std::pair<login::Verdict, store::Error> decideAttempt(store::Db &db, const login::Thresholds &limits,
                                               const std::string &ip, const std::string &login,
                                               std::optional<std::int64_t> userId, login::Verdict verdict,
                                               store::Time at, BannedAddresses *banned,
                                               const KnownAccount *known,
                                               const login::AttemptExtras &extras) {
    store::Arg user = store::Null{};
    if (userId)
        user = *userId;
    store::Arg key = optionalBytes(extras.BanKey);
    store::Arg device = optionalBytes(extras.Device);
    store::Arg newDevice = optionalBytes(extras.NewDevice);
    std::int64_t ipLimit = ipLimitFor(limits, extras);
    std::int64_t ipCooloff = limits.BanCooloff.count();
    std::int64_t userCooloff = limits.LockCooloff.count();
    // What the memory of banned addresses knows them by: the key their ban counts.
    const std::string &banKey = extras.BanKey ? *extras.BanKey : ip;
    store::Error err;
    bool installed = false;
    // An address seen banned goes the way that does not wait for its row; the function
    // says when the ban no longer stands, having written nothing. An attempt from a trusted
    // device goes the full way, which alone keeps the device's count.
    if (extras.Device || extras.TrustedAddress)
        banned = nullptr;
    bool seenBanned =
        banned != nullptr && verdict != login::Verdict::LookupFailed && banned->contains(banKey);
    // Set once the fast way found a state row missing or out of step.
    bool full = false;
    for (int attempt = 0;; ++attempt) {
        std::int64_t outcome = 0;
        const char *sql = attemptSql(seenBanned ? Way::Banned
                                     : full     ? Way::Full
                                                : Way::Fast,
                                     known != nullptr);
        if (known) {
            err = db.modifyRow(sql,
                               {std::string_view(ip), key, std::string_view(login), user,
                                std::string_view(login), std::string_view(known->Fingerprint),
                                static_cast<std::int64_t>(verdict), at, ipLimit, limits.UserLock,
                                ipCooloff, userCooloff, device, newDevice, limits.TrustedDevices},
                               {&outcome});
        } else {
            err = db.modifyRow(sql,
                               {std::string_view(ip), key, std::string_view(login), user,
                                static_cast<std::int64_t>(verdict), at, ipLimit, limits.UserLock,
                                ipCooloff, userCooloff, device, newDevice, limits.TrustedDevices},
                               {&outcome});
        }
        if (!err) {
            login::noteStoreAnswer();
            if (known && outcome == answer(login::StoreAnswer::AccountChanged))
                return {login::Verdict::AccountChanged, {}};
            if (seenBanned && outcome == answer(login::StoreAnswer::NotBanned)) {
                banned->remove(banKey);
                seenBanned = false;
                --attempt;
                continue;
            }
            if (!seenBanned && !full && outcome == answer(login::StoreAnswer::StateOutOfStep)) {
                full = true;
                --attempt;
                continue;
            }
            if (outcome < 0 || outcome > static_cast<std::int64_t>(login::Verdict::DeviceRefused) ||
                outcome == static_cast<std::int64_t>(login::Verdict::AccountChanged))
                return {login::Verdict::DecisionFailed,
                        {store::make_error_code(store::Errc::Conversion),
                         "unknown attempt outcome " + std::to_string(outcome), 0}};
            if (banned != nullptr && outcome == static_cast<std::int64_t>(login::Verdict::Banned))
                banned->add(banKey);
            return {static_cast<login::Verdict>(outcome), {}};
        }
        if (isLockConflict(err) && !err.AfterRow && attempt < MaxLockRetries &&
            timeForAnotherTry(db))
            continue;
        if (isMissingState(err) && !installed) {
            installed = true;
            if (!installOnce(db))
                continue;
        }
        break;
    }
    if (isLockConflict(err))
        err.Message += heldLocks(db, banKey, userId);
    login::noteStoreFailure("ban and lock tests and attempt row", err);
    // The decision was sent and its answer lost: the attempt may have been carried out, and
    // may still be. Settling it waits for it and reads its row, or decides it there when
    // it left none, so that it cannot be carried out later; nothing is decided twice.
    if (err == store::Errc::BrokenConnection || err.AfterRow) {
        auto [settled, settleErr] =
            settleAttempt(db, limits, ip, login, userId, verdict, at, known, extras);
        if (settleErr)
            login::noteStoreFailure("settling an attempt whose answer was lost", settleErr);
        if (!settleErr && settled.How == Settled::Succeeded)
            return {login::Verdict::Granted, {}};
        if (!settleErr && settled.How == Settled::Decided) {
            if (banned != nullptr && settled.Outcome == login::Verdict::Banned)
                banned->add(banKey);
            return {settled.Outcome, {}};
        }
        // Settling waited for the same held lock as the attempt, whose own wait has ended
        // by now: the refusal is recorded past the lock.
        if (isLockConflict(settleErr))
            recordRefusal(db, ip, extras.BanKey, login, userId, at);
        return {login::Verdict::DecisionFailed, err};
    }
    // Refused. Without a connection there is nothing to write to; otherwise the row is
    // kept. A statement that read the account again may have failed in that lookup, which
    // records no account: the attempt is decided anew from a lookup of its own (unless its
    // time is spent waiting for a held lock: that one would wait again).
    if (err != store::Errc::PoolExhausted && err != store::Errc::ConnectFailed) {
        if (known && !isLockConflict(err))
            return {login::Verdict::AccountChanged, {}};
        recordRefusal(db, ip, extras.BanKey, login, userId, at);
    }
    return {login::Verdict::DecisionFailed, err};
}

bool BannedAddresses::contains(const std::string &ip) const {
    std::lock_guard lock(mu_);
    return addresses_.count(ip) != 0;
}

void BannedAddresses::add(const std::string &ip) {
    if (ip.size() > MaxAddressBytes)
        return;
    std::lock_guard lock(mu_);
    if (addresses_.size() >= Capacity)
        addresses_.clear();
    addresses_.insert(ip);
}

void BannedAddresses::remove(const std::string &ip) {
    std::lock_guard lock(mu_);
    addresses_.erase(ip);
}

std::pair<SettleResult, store::Error>
settleAttempt(store::Db &db, const login::Thresholds &limits, const std::string &ip,
              const std::string &login, std::optional<std::int64_t> userId, login::Verdict verdict,
              store::Time at, const KnownAccount *known, const login::AttemptExtras &extras) {
    std::int64_t ipLimit = ipLimitFor(limits, extras);
    store::Arg user = store::Null{};
    if (userId)
        user = *userId;
    store::Arg key = optionalBytes(extras.BanKey);
    store::Arg device = optionalBytes(extras.Device);
    store::Arg newDevice = optionalBytes(extras.NewDevice);
    std::int64_t ipCooloff = limits.BanCooloff.count();
    std::int64_t userCooloff = limits.LockCooloff.count();
    auto v = static_cast<std::int64_t>(verdict);
    store::Error err;
    bool installed = false;
    // Settling twice comes to the same: the second finds the row the first found or wrote.
    // So a lost answer is asked again as well as a lock conflict.
    for (int attempt = 0; attempt <= MaxLockRetries && (attempt == 0 || timeForAnotherTry(db));
         ++attempt) {
        std::int64_t found = 0;
        if (known) {
            err = db.modifyRow(settleSql(true),
                               {std::string_view(ip), key, std::string_view(login), user,
                                std::string_view(login), std::string_view(known->Fingerprint), v,
                                at, ipLimit, limits.UserLock, ipCooloff, userCooloff, device,
                                newDevice, limits.TrustedDevices},
                               {&found});
        } else {
            err = db.modifyRow(settleSql(false),
                               {std::string_view(ip), key, std::string_view(login), user, v, at,
                                ipLimit, limits.UserLock, ipCooloff, userCooloff, device, newDevice,
                                limits.TrustedDevices},
                               {&found});
        }
        if (!err) {
            login::noteStoreAnswer();
            constexpr std::int64_t DecidedBase = 16;
            auto decided = static_cast<login::Verdict>(found - DecidedBase);
            if (found >= 0 && found <= 2)
                return {{static_cast<Settled>(found)}, {}};
            if (found - DecidedBase >= static_cast<std::int64_t>(login::Verdict::Banned) &&
                found - DecidedBase <= static_cast<std::int64_t>(login::Verdict::DeviceRefused) &&
                decided != login::Verdict::AccountChanged)
                return {{Settled::Decided, decided}, {}};
            return {{},
                    {store::make_error_code(store::Errc::Conversion),
                     "unknown settle outcome " + std::to_string(found), 0}};
        }
        if (isMissingState(err) && !installed) {
            installed = true;
            if (!installOnce(db))
                continue;
        }
        if (!isLockConflict(err) && err != store::Errc::BrokenConnection && !err.AfterRow)
            break;
    }
    return {{}, err};
}

std::int64_t builtInStateVersion() {
    std::string_view script = schemaScript();
    constexpr std::string_view Head = "FUNCTION qiro_state_version()";
    std::size_t at = script.find(Head);
    if (at == std::string_view::npos)
        return 0;
    constexpr std::string_view Return = "RETURN ";
    at = script.find(Return, at);
    if (at == std::string_view::npos)
        return 0;
    at += Return.size();
    std::size_t end = script.find_first_not_of("0123456789", at);
    std::uint64_t version = 0;
    if (!text::parseDigits(script.substr(at, end - at), INT32_MAX, version))
        return 0;
    return static_cast<std::int64_t>(version);
}

store::Error ensureCurrentState(store::Db &db) {
    std::int64_t installed = 0;
    store::Error err = db.queryRow("SELECT qiro_state_version()", {}, {&installed});
    if (err && !isMissingState(err))
        return err;
    if (!err && installed == builtInStateVersion())
        return {};
    return installState(db);
}

store::Error installState(store::Db &db) {
    std::string_view script = schemaScript();
    std::size_t at = script.find(DerivedMarker);
    if (at == std::string_view::npos)
        return {store::make_error_code(store::Errc::Argument),
                "the built-in schema has no derived part", 0};
    std::vector<std::string> statements = store::splitScript(script.substr(at));
    return db.pinned([&](store::Pinned &conn) -> store::Error {
        for (const std::string &sql : statements)
            if (store::Error e = conn.exec(sql))
                return e;
        return {};
    });
}

store::Error rebuildState(store::Db &db) {
    store::Error err;
    for (int attempt = 0; attempt <= MaxLockRetries; ++attempt) {
        err = db.exec("CALL qiro_state_rebuild()");
        if (!isLockConflict(err))
            break;
    }
    if (isMissingState(err))
        return installState(db);
    return err;
}

store::Error verifyState(store::Db &db) {
    // Refusals recorded past a held lock are counted first: their keys may be over a
    // threshold, and their rows are newer than what the state accounts for.
    store::Error pending = db.exec("CALL qiro_repair_pending()");
    if (pending && !isMissingState(pending))
        return pending;
    std::int64_t triggers = 0;
    std::int64_t newest = 0;
    std::int64_t accounted = 0;
    store::Error err = db.queryRow(
        "SELECT (SELECT COUNT(1) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = "
        "DATABASE() AND EVENT_OBJECT_TABLE = 'login_log' AND TRIGGER_NAME IN "
        "('login_log_state_insert', 'login_log_state_delete', 'login_log_state_update')), "
        "IFNULL((SELECT MAX(id) FROM login_log), 0), IFNULL((SELECT MAX(last_id) FROM "
        "ip_state), 0)",
        {}, {&triggers, &newest, &accounted});
    if (isMissingState(err) || (!err && triggers != 3))
        return installState(db);
    if (err)
        return err;
    if (newest != accounted)
        return rebuildState(db);
    return {};
}

std::pair<StateCheck, store::Error> checkState(store::Db &db) {
    StateCheck check;
    // One transaction: the log and the state rows are read as of one moment.
    store::Error err = db.transaction([&](store::Pinned &tx) -> store::Error {
        if (store::Error e = tx.exec("CALL qiro_state_compute()"))
            return e;
        static constexpr std::string_view Columns =
            "failures, last_success_id, last_id, last_succeeded, last_created_at";
        auto differing = [&](std::string_view key, std::string_view table, std::string_view truth,
                             std::int64_t &rows, std::int64_t &wrong) -> store::Error {
            std::string cols = std::string(key) + ", " + std::string(Columns);
            std::string sql = "SELECT (SELECT COUNT(1) FROM " + std::string(table) +
                              "), (SELECT COUNT(DISTINCT " + std::string(key) + ") FROM (SELECT " +
                              std::string(key) + ", COUNT(1) AS n FROM (SELECT " + cols + " FROM " +
                              std::string(table) + " UNION ALL SELECT " + cols + " FROM " +
                              std::string(truth) + ") AS u GROUP BY " + cols +
                              ") AS g WHERE g.n = 1)";
            return tx.queryRow(sql, {}, {&rows, &wrong});
        };
        if (store::Error e = differing("ip_hash", "ip_state", "qiro_ip_truth", check.AddressRows,
                                       check.AddressesWrong))
            return e;
        return differing("user_id", "user_state", "qiro_user_truth", check.AccountRows,
                         check.AccountsWrong);
    });
    return {check, err};
}

} // namespace qiro::login_db
