/*
 * Makes failed attempts stop counting by changing login_log: an address gets a new success row,
 * while an account's failed rows lose their link to it. The commands for one target act at once,
 * and the commands for all first collect the list, print it and ask. Each command does its writing
 * in one transaction through the same two helpers, appendOpening and detachFailures. Result lines
 * are printed only after that transaction has succeeded, so the output never reports a change that
 * was not kept.
 */
#include "admin/reopen.hpp"

#include "admin/accounts.hpp"
#include "admin/terminal.hpp"
#include "app/mariadb_attempt_log.hpp"
#include "app/login_state.hpp"

#include <chrono>
#include <vector>

namespace qiro::admin {

namespace {
struct Address {
    std::string IP;
    // Counted before the success row is appended, because a count taken afterwards would start
    // from that row.
    std::int64_t Failures = 0;
};

struct Account {
    std::int64_t ID = 0;
    std::string Login;
    std::int64_t Failures = 0;
};

// Failures of an address count only since its latest success, so one row with succeeded = 1 ends
// the count and the older rows stay untouched. After 12 failures and this row, the next failure
// counts as the first.
store::Error appendOpening(store::Pinned &tx, const std::string &ip) {
    // No account and an empty login: the previous-login page reads only rows of an
    // account, and the service itself never writes a success without one.
    return tx.exec("INSERT INTO login_log (`created_at`, `user_id`, `login`, `ip`, `succeeded`) "
                   "VALUES (?, NULL, '', ?, 1)",
                   {std::chrono::system_clock::now(), std::string_view(ip)});
}

// Takes the account's latest success as the bound and clears user_id on the failures after it.
// With successes at ids 10 and 40 and failures at 20, 45 and 47, rows 45 and 47 are detached and
// detached becomes 2. Both statements run on tx, so they belong to the caller's transaction.
store::Error detachFailures(store::Pinned &tx, std::int64_t userId, std::int64_t &detached) {
    std::int64_t latest = 0;
    // MAX is NULL for an account that never succeeded; IFNULL makes it 0, and the update below
    // then covers the failures with id > 0.
    if (store::Error e = tx.queryRow("SELECT IFNULL(MAX(id), 0) FROM login_log WHERE user_id = ? "
                                     "AND succeeded = 1",
                                     {userId}, {&latest}))
        return e;
    // Only failures: a success is never taken from an account, so its previous login stays.
    return tx.exec("UPDATE login_log SET user_id = NULL WHERE user_id = ? AND id > ? AND "
                   "succeeded = 0",
                   {userId, latest}, &detached);
}

std::string unbannedLine(const Address &a) {
    return "unbanned " + printable(a.IP) + ": appended a success row; its " +
           std::to_string(a.Failures) +
           " failed attempts since its latest success no longer count\n";
}

std::string unlockedLine(const Account &a, std::int64_t detached) {
    return "unlocked \"" + printable(a.Login) + "\" (id " + std::to_string(a.ID) + "): detached " +
           std::to_string(detached) + " failed attempts from the account\n";
}

// The locked accounts by the lock rule itself, with their logins from users (none when
// the account row is gone: the log keeps ids of accounts removed since).
store::Error lockedAccounts(const Database &db, std::vector<Account> &out) {
    store::Error err;
    store::Rows rows = db.Store.query(
        "SELECT DISTINCT user_id FROM login_log WHERE user_id IS NOT NULL ORDER BY user_id", {},
        err);
    if (err)
        return err;
    // The ids are read to the end first, so that no result is still being read when the loop below
    // sends its own queries.
    std::vector<std::int64_t> ids;
    while (rows.next()) {
        std::int64_t id = 0;
        if (store::Error e = rows.scan({&id}))
            return e;
        ids.push_back(id);
    }
    // The loop above also ends when reading fails; without this check a broken read would pass for
    // a shorter list of accounts.
    if (store::Error e = rows.err())
        return e;
    // Every account id in the log is a candidate, and the service's rule decides on each, so this
    // list cannot drift from what the service enforces. It costs at least one rule check for each
    // id.
    for (std::int64_t id : ids) {
        app::User user;
        user.ID = id;
        auto [locked, lockErr] = app::isLockedUser(db.Store, db.Limits, &user);
        if (lockErr)
            return lockErr;
        if (!locked)
            continue;
        Account a{id, "", 0};
        store::Error e =
            db.Store.queryRow("SELECT login FROM users WHERE id = ?", {id}, {&a.Login});
        // A missing users row is tolerated: the account is still listed, and detaching its
        // failures needs only the id.
        if (e && e != store::Errc::NoRows)
            return e;
        auto [failures, countErr] = app::userFailures(db.Store, id);
        if (countErr)
            return countErr;
        a.Failures = failures;
        out.push_back(std::move(a));
    }
    return {};
}
} // namespace

// Writes only when there is a failure to end, so repeating the command adds no further rows: with
// 7 failures the first call appends one success, and the second finds 0 and changes nothing. The
// ban threshold is not consulted, so an address that is not yet banned is reset too.
Outcome unban(const Console &console, const Database &db, const std::string &ip) {
    auto [failures, err] = app::ipFailures(db.Store, ip);
    if (err)
        return storeFailure(err);
    if (failures == 0) {
        console.print(printable(ip) +
                      " has no failed attempts since its latest success: nothing changed\n");
        return {};
    }
    if (store::Error e =
            db.Store.transaction([&](store::Pinned &tx) { return appendOpening(tx, ip); }))
        return storeFailure(e);
    console.print(unbannedLine({ip, failures}));
    return {};
}

Outcome unbanAll(const Console &console, const Database &db, bool assumeYes) {
    // Comes before the ban list is read, so a failure here ends the command before anything is
    // shown, asked or written.
    if (store::Error e = app::verifyState(db.Store))
        return storeFailure(e);
    auto [ips, err] = app::bannedIPs(db.Store, db.Limits);
    if (err)
        return storeFailure(err);
    if (ips.empty()) {
        console.print("no address is banned: nothing changed\n");
        return {};
    }
    std::vector<Address> addresses;
    std::string list;
    for (const std::string &ip : ips) {
        auto [failures, countErr] = app::ipFailures(db.Store, ip);
        if (countErr)
            return storeFailure(countErr);
        addresses.push_back({ip, failures});
        list += "  " + printable(ip) + "\n";
    }
    console.print("banned addresses:\n" + list);
    // An Outcome is true when it holds a failure, so a refusal leaves here before any write. The
    // addresses opened are exactly those listed above; one banned while the question waits is not
    // included.
    if (Outcome o = confirm(console, "Unban these " + std::to_string(ips.size()) + " addresses?",
                            assumeYes))
        return o;
    // An error returned from the lambda stops the loop and fails the transaction, so either every
    // listed address gets its row or none does.
    store::Error txErr = db.Store.transaction([&](store::Pinned &tx) {
        for (const Address &a : addresses)
            if (store::Error e = appendOpening(tx, a.IP))
                return e;
        return store::Error{};
    });
    if (txErr)
        return storeFailure(txErr);
    for (const Address &a : addresses)
        console.print(unbannedLine(a));
    return {};
}

// Does not ask whether the account is locked: failures below the threshold are detached as well.
// The number of rows changed, not a count made beforehand, decides which line is printed.
Outcome unlock(const Console &console, const Database &db, const std::string &login) {
    app::User user;
    if (Outcome o = findAccount(db, login, user))
        return o;
    std::int64_t detached = 0;
    if (store::Error e = db.Store.transaction(
            [&](store::Pinned &tx) { return detachFailures(tx, user.ID, detached); }))
        return storeFailure(e);
    if (detached == 0) {
        // Appended, not "\"" + printable(...): gcc 12 at -O3 reports a false overlap
        // (-Wrestrict) in the insert that operator+ makes of a literal and a temporary.
        console.print(
            std::string("\"")
                .append(printable(user.Login))
                .append("\" has no failed attempts since its latest success: nothing changed\n"));
        return {};
    }
    console.print(unlockedLine({user.ID, user.Login, 0}, detached));
    return {};
}

Outcome unlockAll(const Console &console, const Database &db, bool assumeYes) {
    std::vector<Account> accounts;
    if (store::Error err = lockedAccounts(db, accounts))
        return storeFailure(err);
    if (accounts.empty()) {
        console.print("no account is locked: nothing changed\n");
        return {};
    }
    std::string list;
    // The id is shown beside the login because the login can be missing when the account row is
    // gone.
    for (const Account &a : accounts)
        list += "  " + printable(a.Login) + " (id " + std::to_string(a.ID) + ")\n";
    console.print("locked accounts:\n" + list);
    if (Outcome o = confirm(
            console, "Unlock these " + std::to_string(accounts.size()) + " accounts?", assumeYes))
        return o;
    // Entry i belongs to accounts[i] and is filled inside the transaction, then printed after it.
    // detachFailures looks up the latest success afresh, so a login that succeeds while the
    // question waits moves the bound, and the number can be as low as 0.
    std::vector<std::int64_t> detached(accounts.size(), 0);
    store::Error txErr = db.Store.transaction([&](store::Pinned &tx) {
        for (std::size_t i = 0; i < accounts.size(); ++i)
            if (store::Error e = detachFailures(tx, accounts[i].ID, detached[i]))
                return e;
        return store::Error{};
    });
    if (txErr)
        return storeFailure(txErr);
    for (std::size_t i = 0; i < accounts.size(); ++i)
        console.print(unlockedLine(accounts[i], detached[i]));
    return {};
}

} // namespace qiro::admin
