/*
 * Shows why an address or an account is open or closed. Each entry point gets the failure count
 * and the verdict from the service's rule functions, then describes its case in a Subject that
 * holds the wording, the two statements and their key. show treats both cases alike from there: it
 * builds the whole text and prints it once at the end, so a store failure on the way prints
 * nothing.
 */
#include "admin/status.hpp"

#include "admin/accounts.hpp"
#include "admin/table.hpp"
#include "app/mariadb_attempt_log.hpp"

namespace qiro::admin {

namespace {
// What status shows about one address or account; Other is the login typed (for an
// address) or the address (for an account) of an attempt.
struct Subject {
    std::string Kind;   // "address" or "account"
    std::string Name;   // printable
    std::string Closed; // "banned" or "locked"
    std::string OtherColumn;
    // show reads both results by column position, so the statements must select their columns in
    // the order given here.
    std::string LatestSql; // one row: created_at, other; by key
    std::string RecentSql; // rows: created_at, succeeded, other; by key and limit
    store::Arg Key;
};

// The verdict is handed in as closed and never worked out from failures and threshold here, so the
// state line follows the service's rule even if that rule looks at more than the two numbers.
Outcome show(const Console &console, const Database &db, const Subject &s, std::int64_t failures,
             std::int64_t threshold, bool closed) {
    std::string out = s.Kind + ": " + s.Name + "\n";
    out += "failures since the latest success: " + std::to_string(failures) + "\n";
    out += "threshold: " + std::to_string(threshold) + "\n";
    out += "state: " + (closed ? s.Closed : std::string("open")) + "\n";

    store::Time at;
    std::string other;
    store::Error err = db.Store.queryRow(s.LatestSql, {s.Key}, {&at, &other});
    // Tested before the general error, because having no success yet is an ordinary answer and not
    // a failure of the database.
    if (err == store::Errc::NoRows)
        out += "latest success: none\n";
    else if (err)
        return storeFailure(err);
    else
        out += "latest success: " + store::formatTime(at) + " " + s.OtherColumn + " " +
               printable(other) + "\n";

    store::Rows rows = db.Store.query(s.RecentSql, {s.Key, std::int64_t{StatusAttempts}}, err);
    if (err)
        return storeFailure(err);
    // OtherColumn is both the word in the latest-success line and the switch for this heading:
    // "from" gives ADDRESS, any other word gives LOGIN.
    Table table({"TIME", "RESULT", s.OtherColumn == "from" ? "ADDRESS" : "LOGIN"});
    // Counted apart from the table, whose text always holds the header line; with no attempts
    // "none" replaces a header standing alone.
    int shown = 0;
    while (rows.next()) {
        std::int64_t succeeded = 0;
        if (store::Error e = rows.scan({&at, &succeeded, &other}))
            return storeFailure(e);
        table.add({store::formatTime(at), succeeded ? "success" : "failure", printable(other)});
        ++shown;
    }
    if (store::Error e = rows.err())
        return storeFailure(e);
    out += "last attempts, newest first:\n";
    out += shown == 0 ? std::string("none\n") : table.text();
    console.print(out);
    return {};
}
} // namespace

Outcome addressStatus(const Console &console, const Database &db, const std::string &ip) {
    auto [failures, err] = app::ipFailures(db.Store, ip);
    if (err)
        return storeFailure(err);
    auto [banned, banErr] = app::isBannedIP(db.Store, db.Limits, ip);
    if (banErr)
        return storeFailure(banErr);
    // An address without rows in the log is no error: show then prints "none" for the latest
    // success and for the attempts.
    Subject s{"address",
              printable(ip),
              "banned",
              "as",
              "SELECT created_at, login FROM login_log WHERE ip = ? AND succeeded = 1 "
              "ORDER BY id DESC LIMIT 1",
              "SELECT created_at, succeeded, login FROM login_log WHERE ip = ? "
              "ORDER BY id DESC LIMIT ?",
              std::string_view(ip)};
    return show(console, db, s, failures, db.Limits.IPBan, banned);
}

// Everything after the lookup goes by user.ID, not by the login typed. Attempts that are not
// linked to the account, such as failures that unlock detached, therefore do not appear.
Outcome loginStatus(const Console &console, const Database &db, const std::string &login) {
    app::User user;
    if (Outcome o = findAccount(db, login, user))
        return o;
    auto [failures, countErr] = app::userFailures(db.Store, user.ID);
    if (countErr)
        return storeFailure(countErr);
    auto [locked, lockErr] = app::isLockedUser(db.Store, db.Limits, &user);
    if (lockErr)
        return storeFailure(lockErr);
    Subject s{"account",
              printable(user.Login) + " (id " + std::to_string(user.ID) + ")",
              "locked",
              "from",
              "SELECT created_at, ip FROM login_log WHERE user_id = ? AND succeeded = 1 "
              "ORDER BY id DESC LIMIT 1",
              "SELECT created_at, succeeded, ip FROM login_log WHERE user_id = ? "
              "ORDER BY id DESC LIMIT ?",
              user.ID};
    return show(console, db, s, failures, db.Limits.UserLock, locked);
}

} // namespace qiro::admin
