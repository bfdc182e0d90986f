#include "admin/status.hpp"

#include "admin/accounts.hpp"
#include "admin/devices.hpp"
#include "admin/table.hpp"
#include "login/client_address.hpp"
#include "login_db/mariadb_attempt_log.hpp"

#include <chrono>

namespace qiro::admin {

namespace {
// What status shows about one address or account; Other is the login typed (for an
// address) or the address (for an account) of an attempt.
struct Subject {
    std::string Kind; // "address" or "account"
    std::string Name; // printable
    std::string OtherColumn;
    std::string LatestSql; // one row: created_at, other; by key
    std::string RecentSql; // rows: created_at, succeeded, other; by key and limit
    store::Arg Key;
    std::string Before; // lines after the name's, before the counts
    std::string After;  // lines after the attempts
};

// Fills in \p out from \p failures of a key whose newest log row \p latestSql reads (by
// \p key), against \p threshold and \p cooloff: the service's rule (login_state.hpp), a
// ban or lock standing while its latest failure is no older than the cool-off.
store::Error standing(const Database &db, std::int64_t failures, std::int64_t threshold,
                      std::chrono::microseconds cooloff, std::string_view latestSql, store::Arg key,
                      Standing &out) {
    out = Standing{};
    out.Failures = failures;
    out.Reached = failures >= threshold;
    if (!out.Reached || cooloff.count() == 0) {
        out.Stands = out.Reached;
        return {};
    }
    store::Time latest;
    store::Error err = db.Store.queryRow(latestSql, {key}, {&latest});
    if (err == store::Errc::NoRows)
        return {}; // no failure at all: nothing to end
    if (err)
        return err;
    out.Ends = std::chrono::time_point_cast<store::Time::duration>(latest + cooloff);
    out.Stands = *out.Ends >= std::chrono::system_clock::now();
    return {};
}

// The state line's value ("banned", "open", "open (cool-off ran out at ...)") and, while
// a ban or lock under a cool-off stands, the line that says when it ends.
std::string stateLines(const Standing &s, const std::string &closed, const std::string &what) {
    if (s.Stands)
        return "state: " + closed + "\n" +
               (s.Ends ? what + " ends: " + shownTime(*s.Ends) + "\n" : "");
    if (s.Reached && s.Ends)
        return "state: open (cool-off ran out at " + shownTime(*s.Ends) + ")\n";
    return "state: open\n";
}

Outcome show(const Console &console, const Database &db, const Subject &s, std::int64_t failures,
             std::int64_t threshold, const std::string &state) {
    std::string out = s.Kind + ": " + s.Name + "\n" + s.Before;
    out += "failures since the latest success: " + std::to_string(failures) + "\n";
    out += "threshold: " + std::to_string(threshold) + "\n";
    out += state;

    store::Time at;
    std::string other;
    store::Error err = db.Store.queryRow(s.LatestSql, {s.Key}, {&at, &other});
    if (err == store::Errc::NoRows)
        out += "latest success: none\n";
    else if (err)
        return storeFailure(err);
    else
        out += "latest success: " + shownTime(at) + " " + s.OtherColumn + " " +
               printable(other) + "\n";

    store::Rows rows = db.Store.query(s.RecentSql, {s.Key, std::int64_t{StatusAttempts}}, err);
    if (err)
        return storeFailure(err);
    Table table({"TIME", "RESULT", s.OtherColumn == "from" ? "ADDRESS" : "LOGIN"});
    int shown = 0;
    while (rows.next()) {
        std::int64_t succeeded = 0;
        if (store::Error e = rows.scan({&at, &succeeded, &other}))
            return storeFailure(e);
        table.add({shownTime(at), succeeded ? "success" : "failure", printable(other)});
        ++shown;
    }
    if (store::Error e = rows.err())
        return storeFailure(e);
    out += "last attempts, newest first:\n";
    out += shown == 0 ? std::string("none\n") : table.text();
    console.print(out + s.After);
    return {};
}
} // namespace

store::Error banStanding(const Database &db, const std::string &key, Standing &out) {
    auto [failures, err] = login_db::ipFailures(db.Store, key);
    if (err)
        return err;
    return standing(db, failures, db.Limits.IPBan, db.Limits.BanCooloff,
                    "SELECT created_at FROM login_log WHERE ip_hash = UNHEX(SHA2(?, 256)) "
                    "ORDER BY id DESC LIMIT 1",
                    std::string_view(key), out);
}

store::Error lockStanding(const Database &db, std::int64_t userId, Standing &out) {
    auto [failures, err] = login_db::userFailures(db.Store, userId);
    if (err)
        return err;
    return standing(db, failures, db.Limits.UserLock, db.Limits.LockCooloff,
                    "SELECT created_at FROM login_log WHERE user_id = ? ORDER BY id DESC LIMIT 1",
                    userId, out);
}

Outcome addressStatus(const Console &console, const Database &db, const std::string &ip) {
    // The ban of an IPv6 address may count by its prefix: everything below is the prefix's.
    std::optional<std::string> prefix = login::ipv6BanKey(ip, db.Limits.BanIPv6Prefix);
    const std::string &key = prefix ? *prefix : ip;
    Standing ban;
    if (store::Error e = banStanding(db, key, ban))
        return storeFailure(e);
    std::string state = login::isTrustedAddress(db.Limits.TrustedAddresses, ip)
                            ? std::string("state: open (trusted address)\n")
                            : stateLines(ban, "banned", "ban");
    Subject s{"address",
              printable(ip),
              "as",
              "SELECT created_at, login FROM login_log WHERE ip_hash = UNHEX(SHA2(?, 256)) AND "
              "succeeded = 1 ORDER BY id DESC LIMIT 1",
              "SELECT created_at, succeeded, login FROM login_log WHERE ip_hash = "
              "UNHEX(SHA2(?, 256)) ORDER BY id DESC LIMIT ?",
              std::string_view(key),
              prefix ? "counted as: " + *prefix + "\n" : "",
              ""};
    return show(console, db, s, ban.Failures, db.Limits.IPBan, state);
}

Outcome loginStatus(const Console &console, const Database &db, const std::string &login) {
    login::User user;
    if (Outcome o = findAccount(db, login, user))
        return o;
    Standing lock;
    if (store::Error e = lockStanding(db, user.ID, lock))
        return storeFailure(e);
    std::string devices;
    if (db.Limits.TrustedDevices > 0) {
        std::vector<TrustedDevice> trusted;
        if (Outcome o = trustedDevices(db, user.ID, trusted))
            return o;
        devices = "trusted devices:\n" +
                  (trusted.empty() ? std::string("none\n") : deviceTable(db, trusted));
    }
    Subject s{"account",
              printable(user.Login) + " (id " + std::to_string(user.ID) + ")",
              "from",
              "SELECT created_at, ip FROM login_log WHERE user_id = ? AND succeeded = 1 "
              "ORDER BY id DESC LIMIT 1",
              "SELECT created_at, succeeded, ip FROM login_log WHERE user_id = ? "
              "ORDER BY id DESC LIMIT ?",
              user.ID,
              "",
              devices};
    return show(console, db, s, lock.Failures, db.Limits.UserLock,
                stateLines(lock, "locked", "lock"));
}

} // namespace qiro::admin
