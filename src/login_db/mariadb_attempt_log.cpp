#include "login_db/mariadb_attempt_log.hpp"

#include "login/client_address.hpp"
#include "login_db/login_state.hpp"

#include <algorithm>
#include <chrono>

namespace qiro::login_db {

namespace {

// A count of attempts after the latest success of one key; a missing row counts as none.
std::pair<std::int64_t, store::Error> countSinceSuccess(store::Db &db, std::string_view sql,
                                                        store::Arg key) {
    store::NullableInt failures;
    store::Error err = db.queryRow(sql, {key, key}, {&failures});
    if (err == store::Errc::NoRows)
        return {0, {}};
    if (err)
        return {0, err};
    return {failures.Value, {}};
}

// A state row read for the report: its key, whether its key ever succeeded, whether it
// still matches the log row it last accounted for, and the text the report shows.
struct Entry {
    std::int64_t UserId = 0;
    std::int64_t LastSuccessId = 0;
    std::int64_t Sound = 0;
    std::string Text;
};

// Entries never succeeded come first, then those that did; each group in \p less order.
template <typename Less>
std::vector<std::string> inReportOrder(std::vector<Entry> &entries, Less less) {
    std::stable_partition(entries.begin(), entries.end(),
                          [](const Entry &e) { return e.LastSuccessId == 0; });
    auto mid = std::find_if(entries.begin(), entries.end(),
                            [](const Entry &e) { return e.LastSuccessId != 0; });
    std::sort(entries.begin(), mid, less);
    std::sort(mid, entries.end(), less);
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (Entry &e : entries)
        out.push_back(std::move(e.Text));
    return out;
}

// Reads the state rows at or over \p threshold whose latest failure is at most \p cooloff
// before now (any, for a cool-off of zero) with \p sql from \p reads, recomputing from
// the log any row that no longer matches it (\p repairSql with the key, on \p writes,
// which every change goes to) and reading again.
store::Error readEntries(store::Db &reads, store::Db &writes, std::string_view sql,
                         std::string_view repairSql, bool byUser, std::int64_t threshold,
                         std::chrono::microseconds cooloff, std::vector<Entry> &out) {
    store::Time now = std::chrono::system_clock::now();
    // Two rounds: a row repaired in the first is sound in the second unless the log
    // changes meanwhile; past that the whole state is rebuilt once.
    for (int round = 0; round < 3; ++round) {
        out.clear();
        store::Error err;
        store::Rows rows =
            reads.query(sql, {threshold, cooloff.count(), now, cooloff.count()}, err);
        if (err)
            return err;
        while (rows.next()) {
            Entry e;
            store::Error scanErr = byUser
                                       ? rows.scan({&e.UserId, &e.LastSuccessId, &e.Sound, &e.Text})
                                       : rows.scan({&e.LastSuccessId, &e.Sound, &e.Text});
            if (scanErr)
                return scanErr;
            out.push_back(std::move(e));
        }
        if (store::Error e = rows.err())
            return e;
        std::vector<Entry> unsound;
        for (const Entry &e : out)
            if (!e.Sound)
                unsound.push_back(e);
        if (unsound.empty())
            return {};
        if (round == 1) {
            if (store::Error e = rebuildState(writes))
                return e;
            continue;
        }
        for (const Entry &e : unsound) {
            store::Arg key = byUser ? store::Arg(e.UserId) : store::Arg(std::string_view(e.Text));
            if (store::Error repairErr = writes.exec(repairSql, {key}))
                return repairErr;
        }
    }
    return {store::make_error_code(store::Errc::Server),
            "the login state keeps changing under the report", 0};
}

bool byBytes(const Entry &a, const Entry &b) { return a.Text < b.Text; }

// The condition of a ban or lock that stands: its latest failure no longer ago than the
// cool-off, unless there is none (the arguments: cool-off, now, cool-off, in microseconds).
#define WITHIN_COOLOFF " AND (? = 0 OR s.last_created_at >= ? - INTERVAL ? MICROSECOND)"
bool byUserId(const Entry &a, const Entry &b) { return a.UserId < b.UserId; }

} // namespace

store::Error findUserByLogin(store::Db &db, const std::string &login, login::User &user) {
    return db.queryRow("SELECT id, login, password_hash, salt FROM users WHERE login = ?",
                       {std::string_view(login)},
                       {&user.ID, &user.Login, &user.PasswordHash, &user.Salt});
}

std::pair<std::int64_t, store::Error> ipFailures(store::Db &db, const std::string &ip) {
    // By the hash of the whole address, as the state looks addresses up; a log that has no
    // hash column yet (its state not installed) is searched by the address itself.
    auto counted = countSinceSuccess(
        db,
        "SELECT COUNT(1) AS failures FROM login_log WHERE ip_hash = UNHEX(SHA2(?, 256)) AND id > "
        "IFNULL((select id from login_log where ip_hash = UNHEX(SHA2(?, 256)) AND succeeded = 1 "
        "ORDER BY id DESC LIMIT 1), 0);",
        std::string_view(ip));
    constexpr unsigned int ErBadFieldError = 1054;
    if (!(counted.second == store::Errc::Server && counted.second.ServerErrno == ErBadFieldError))
        return counted;
    return countSinceSuccess(
        db,
        "SELECT COUNT(1) AS failures FROM login_log WHERE ip = ? AND id > IFNULL((select id from "
        "login_log where ip = ? AND succeeded = 1 ORDER BY id DESC LIMIT 1), 0);",
        std::string_view(ip));
}

std::pair<std::int64_t, store::Error> userFailures(store::Db &db, std::int64_t userId) {
    return countSinceSuccess(
        db,
        "SELECT COUNT(1) AS failures FROM login_log WHERE user_id = ? AND id > IFNULL((select id "
        "from login_log where user_id = ? AND succeeded = 1 ORDER BY id DESC LIMIT 1), 0);",
        userId);
}

std::pair<bool, store::Error> isBannedIP(store::Db &db, const login::Thresholds &limits,
                                         const std::string &ip) {
    auto [failures, err] = ipFailures(db, ip);
    return {!err && failures >= limits.IPBan, err};
}

std::pair<bool, store::Error> isLockedUser(store::Db &db, const login::Thresholds &limits,
                                           const login::User *user) {
    if (user == nullptr)
        return {false, {}};
    auto [failures, err] = userFailures(db, user->ID);
    return {!err && failures >= limits.UserLock, err};
}

store::Error createLoginLog(store::Db &db, bool succeeded, const std::string &remoteAddr,
                            const std::string &login, const login::User *user) {
    store::Arg userId = store::Null{};
    if (user != nullptr)
        userId = user->ID;
    return db.exec("INSERT INTO login_log (`created_at`, `user_id`, `login`, `ip`, `succeeded`) "
                   "VALUES (?,?,?,?,?)",
                   {std::chrono::system_clock::now(), userId, std::string_view(login),
                    std::string_view(remoteAddr), std::int64_t{succeeded ? 1 : 0}});
}

std::pair<std::vector<std::string>, store::Error> bannedIPs(store::Db &db,
                                                            const login::Thresholds &limits) {
    return bannedIPs(db, db, limits);
}

std::pair<std::vector<std::string>, store::Error> bannedIPs(store::Db &reads, store::Db &writes,
                                                            const login::Thresholds &limits) {
    std::vector<Entry> entries;
    store::Error err = readEntries(
        reads, writes,
        "SELECT s.last_success_id, EXISTS (SELECT 1 FROM login_log l WHERE l.id = s.last_id AND "
        "l.succeeded = s.last_succeeded AND l.created_at = s.last_created_at AND "
        "COALESCE(l.ban_key, l.ip) = s.ip), s.ip FROM ip_state s WHERE s.failures >= "
        "?" WITHIN_COOLOFF,
        "CALL qiro_ip_repair(?)", false, limits.IPBan, limits.BanCooloff, entries);
    if (err)
        return {{}, err};
    std::vector<std::string> banned = inReportOrder(entries, byBytes);
    // A trusted address is never banned, whatever its count.
    if (!limits.TrustedAddresses.empty())
        std::erase_if(banned, [&](const std::string &ip) {
            return login::isTrustedAddress(limits.TrustedAddresses, ip);
        });
    return {std::move(banned), {}};
}

std::pair<std::vector<std::string>, store::Error> lockedUsers(store::Db &db,
                                                              const login::Thresholds &limits) {
    return lockedUsers(db, db, limits);
}

std::pair<std::vector<std::string>, store::Error> lockedUsers(store::Db &reads, store::Db &writes,
                                                              const login::Thresholds &limits) {
    std::vector<Entry> entries;
    // The login shown is the one typed at the account's first success, or at its first
    // attempt when it never succeeded.
    store::Error err = readEntries(
        reads, writes,
        "SELECT s.user_id, s.last_success_id, EXISTS (SELECT 1 FROM login_log l WHERE l.id = "
        "s.last_id AND l.succeeded = s.last_succeeded AND l.created_at = s.last_created_at AND "
        "l.user_id = s.user_id), IFNULL(IF(s.last_success_id = 0, (SELECT f.login FROM "
        "login_log f WHERE f.user_id = s.user_id ORDER BY f.id LIMIT 1), (SELECT f.login FROM "
        "login_log f WHERE f.user_id = s.user_id AND f.succeeded = 1 ORDER BY f.id LIMIT 1)), "
        "'') FROM user_state s WHERE s.failures >= ?" WITHIN_COOLOFF,
        "CALL qiro_user_repair(?)", true, limits.UserLock, limits.LockCooloff, entries);
    if (err)
        return {{}, err};
    return {inReportOrder(entries, byUserId), {}};
}

#undef WITHIN_COOLOFF

store::Error MariaDbAttemptLog::findUserByLogin(const std::string &login, login::User &user) {
    return login_db::findUserByLogin(db_, login, user);
}

store::Error MariaDbAttemptLog::findUserById(const std::optional<std::string> &userId,
                                             login::User &user) {
    store::Arg id = store::Null{};
    if (userId)
        id = std::string_view(*userId);
    return reads_.queryRow("SELECT id, login, password_hash, salt FROM users WHERE id = ?", {id},
                           {&user.ID, &user.Login, &user.PasswordHash, &user.Salt});
}

store::Error MariaDbAttemptLog::findLastLogin(std::int64_t userId,
                                              std::optional<login::LoginRecord> &last) {
    store::Error err;
    store::Rows rows =
        reads_.query("SELECT login, ip, created_at FROM login_log WHERE succeeded = 1 "
                     "AND user_id = ? ORDER BY id DESC LIMIT 2",
                     {userId}, err);
    if (err)
        return err;
    // Each row overwrites the previous one, so the older of the two newest wins.
    while (rows.next()) {
        last.emplace();
        if (rows.scan({&last->Login, &last->IP, &last->CreatedAt})) {
            last.reset();
            break;
        }
    }
    rows.close();
    return {};
}

store::Error MariaDbAttemptLog::findDevices(std::int64_t userId,
                                            std::vector<login::DeviceRecord> &devices) {
    devices.clear();
    store::Error err;
    store::Rows rows = reads_.query(
        "SELECT l.device, l.created_at, l.ip FROM login_log l JOIN (SELECT device, MAX(id) AS id "
        "FROM login_log WHERE user_id = ? AND succeeded = 1 AND device IS NOT NULL GROUP BY "
        "device) m ON l.id = m.id ORDER BY l.id DESC LIMIT 20",
        {userId}, err);
    if (err)
        return err;
    while (rows.next()) {
        login::DeviceRecord d;
        if (store::Error e = rows.scan({&d.Device, &d.LastLogin, &d.IP}))
            return e;
        devices.push_back(std::move(d));
    }
    return rows.err();
}

std::pair<login::Verdict, store::Error>
MariaDbAttemptLog::decideAttempt(const std::string &ip, const std::string &login,
                                 std::optional<std::int64_t> userId, login::Verdict verdict,
                                 store::Time at, const login::Thresholds &limits,
                                 const login::AttemptExtras &extras) {
    return login_db::decideAttempt(db_, limits, ip, login, userId, verdict, at, &banned_, nullptr,
                                   extras);
}

std::pair<login::Verdict, store::Error>
MariaDbAttemptLog::decideKnownAttempt(const std::string &ip, const std::string &login,
                                      const login::User &known, login::Verdict verdict,
                                      store::Time at, const login::Thresholds &limits,
                                      const login::AttemptExtras &extras) {
    KnownAccount check{accountFingerprint(known)};
    return login_db::decideAttempt(db_, limits, ip, login, known.ID, verdict, at, &banned_, &check,
                                   extras);
}

store::Error MariaDbAttemptLog::readReport(const login::Thresholds &limits,
                                           login::ReportLists &report) {
    if (store::Error err = verifyState(db_))
        return err;
    auto [ips, ipErr] = bannedIPs(reads_, db_, limits);
    if (ipErr)
        return ipErr;
    auto [logins, loginErr] = lockedUsers(reads_, db_, limits);
    if (loginErr)
        return loginErr;
    report.BannedIPs = std::move(ips);
    report.LockedUsers = std::move(logins);
    return {};
}

store::Error MariaDbAttemptLog::ping() {
    std::int64_t one = 0;
    return db_.queryRow("SELECT 1", {}, {&one});
}

} // namespace qiro::login_db
