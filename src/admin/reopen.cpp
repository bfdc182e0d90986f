#include "admin/reopen.hpp"

#include "admin/accounts.hpp"
#include "admin/status.hpp"
#include "admin/terminal.hpp"
#include "login/client_address.hpp"
#include "login_db/mariadb_attempt_log.hpp"
#include "login_db/login_state.hpp"

#include <chrono>
#include <vector>

namespace qiro::admin {

namespace {
struct Address {
    std::string IP;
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

std::string unlockedLine(const NamedAccount &a, std::int64_t detached) {
    return "unlocked " + accountName(a) + ": detached " + std::to_string(detached) +
           " failed attempts from the account\n";
}

// The login the report shows for account \p id: the one typed at its first success, or at
// its first attempt when it never succeeded. NoRows when the log has no row of the id.
store::Error reportedLogin(const Database &db, std::int64_t id, std::string &login) {
    store::Error e = db.Store.queryRow("SELECT login FROM login_log WHERE user_id = ? AND "
                                       "succeeded = 1 ORDER BY id LIMIT 1",
                                       {id}, {&login});
    if (e != store::Errc::NoRows)
        return e;
    return db.Store.queryRow("SELECT login FROM login_log WHERE user_id = ? ORDER BY id LIMIT 1",
                             {id}, {&login});
}

// The ids the log still gives to accounts whose users row is gone, in order.
store::Error removedAccounts(const Database &db, std::vector<std::int64_t> &ids) {
    store::Error err;
    store::Rows rows = db.Store.query(
        "SELECT d.user_id FROM (SELECT DISTINCT user_id FROM login_log WHERE user_id IS NOT "
        "NULL) d LEFT JOIN users u ON u.id = d.user_id WHERE u.id IS NULL ORDER BY d.user_id",
        {}, err);
    if (err)
        return err;
    while (rows.next()) {
        std::int64_t id = 0;
        if (store::Error e = rows.scan({&id}))
            return e;
        ids.push_back(id);
    }
    return rows.err();
}

// Detaches the failures of \p a since its latest success and says what changed.
Outcome unlockAccount(const Console &console, const Database &db, const NamedAccount &a) {
    std::int64_t detached = 0;
    if (store::Error e = db.Store.transaction(
            [&](store::Pinned &tx) { return detachFailures(tx, a.ID, detached); }))
        return storeFailure(e);
    if (detached == 0) {
        // Appended, not "\"" + printable(...): gcc 12 at -O3 reports a false overlap
        // (-Wrestrict) in the insert that operator+ makes of a literal and a temporary.
        console.print(
            std::string("\"")
                .append(printable(a.Login))
                .append("\" has no failed attempts since its latest success: nothing changed\n"));
        return {};
    }
    console.print(unlockedLine(a, detached));
    return {};
}

// The locked accounts by the lock rule itself (a lock whose cool-off ran out stands no
// more), with their logins from users, or the report's once the account row is gone (the
// log keeps ids of accounts removed since).
store::Error lockedAccounts(const Database &db, std::vector<NamedAccount> &out) {
    store::Error err;
    store::Rows rows = db.Store.query(
        "SELECT DISTINCT user_id FROM login_log WHERE user_id IS NOT NULL ORDER BY user_id", {},
        err);
    if (err)
        return err;
    std::vector<std::int64_t> ids;
    while (rows.next()) {
        std::int64_t id = 0;
        if (store::Error e = rows.scan({&id}))
            return e;
        ids.push_back(id);
    }
    if (store::Error e = rows.err())
        return e;
    for (std::int64_t id : ids) {
        Standing lock;
        if (store::Error e = lockStanding(db, id, lock))
            return e;
        if (!lock.Stands)
            continue;
        NamedAccount a{id, "", false};
        store::Error e =
            db.Store.queryRow("SELECT login FROM users WHERE id = ?", {id}, {&a.Login});
        if (e == store::Errc::NoRows) {
            a.Removed = true;
            e = reportedLogin(db, id, a.Login);
        }
        if (e)
            return e;
        out.push_back(std::move(a));
    }
    return {};
}
} // namespace

Outcome unban(const Console &console, const Database &db, const std::string &address) {
    // An IPv6 address whose ban counts by its prefix is re-opened with the whole prefix.
    std::string ip = login::ipv6BanKey(address, db.Limits.BanIPv6Prefix).value_or(address);
    auto [failures, err] = login_db::ipFailures(db.Store, ip);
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
    if (store::Error e = login_db::verifyState(db.Store))
        return storeFailure(e);
    auto [ips, err] = login_db::bannedIPs(db.Store, db.Limits);
    if (err)
        return storeFailure(err);
    if (ips.empty()) {
        console.print("no address is banned: nothing changed\n");
        return {};
    }
    std::vector<Address> addresses;
    std::string list;
    for (const std::string &ip : ips) {
        auto [failures, countErr] = login_db::ipFailures(db.Store, ip);
        if (countErr)
            return storeFailure(countErr);
        addresses.push_back({ip, failures});
        list += "  " + printable(ip) + "\n";
    }
    console.print("banned addresses:\n" + list);
    if (Outcome o = confirm(console, ips.size() == 1 ? std::string("Unban this address?")
                                                     : "Unban these " + std::to_string(ips.size()) +
                                                           " addresses?",
                            assumeYes))
        return o;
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

Outcome unlock(const Console &console, const Database &db, const std::string &login) {
    login::User user;
    store::Error err = login_db::findUserByLogin(db.Store, login, user);
    if (!err)
        return unlockAccount(console, db, {user.ID, user.Login, false});
    if (err != store::Errc::NoRows)
        return storeFailure(err);
    // No account has the login: an account removed since may still be locked under it, as
    // the report shows it; its login is compared byte for byte, since no collation of
    // users applies to it any more.
    std::vector<std::int64_t> ids;
    if (store::Error e = removedAccounts(db, ids))
        return storeFailure(e);
    std::vector<NamedAccount> matches;
    for (std::int64_t id : ids) {
        NamedAccount a{id, "", true};
        if (store::Error e = reportedLogin(db, id, a.Login))
            return storeFailure(e);
        if (a.Login == login)
            matches.push_back(std::move(a));
    }
    if (matches.empty())
        return failure(Errc::Refused, "no account with the login \"" + printable(login) + "\"");
    if (matches.size() > 1) {
        std::string list;
        for (const NamedAccount &a : matches)
            list += (list.empty() ? "" : ", ") + std::to_string(a.ID);
        return failure(Errc::Refused, "the log names several removed accounts \"" +
                                          printable(login) + "\" (ids " + list +
                                          "): name one with --id");
    }
    return unlockAccount(console, db, matches.front());
}

std::string accountName(const NamedAccount &a) {
    // Appended, as below: gcc 12 at -O3 reports a false overlap for "\"" + printable(...).
    return std::string("\"")
        .append(printable(a.Login))
        .append("\" (id " + std::to_string(a.ID))
        .append(a.Removed ? ", no users row)" : ")");
}

Outcome accountById(const Database &db, std::int64_t id, NamedAccount &out) {
    NamedAccount a{id, "", false};
    store::Error e = db.Store.queryRow("SELECT login FROM users WHERE id = ?", {id}, {&a.Login});
    if (e == store::Errc::NoRows) {
        a.Removed = true;
        e = reportedLogin(db, id, a.Login);
        if (e == store::Errc::NoRows)
            return failure(Errc::Refused, "no account with the id " + std::to_string(id));
    }
    if (e)
        return storeFailure(e);
    out = std::move(a);
    return {};
}

Outcome unlockId(const Console &console, const Database &db, std::int64_t id) {
    NamedAccount a;
    if (Outcome o = accountById(db, id, a))
        return o;
    return unlockAccount(console, db, a);
}

Outcome unlockAll(const Console &console, const Database &db, bool assumeYes) {
    std::vector<NamedAccount> accounts;
    if (store::Error err = lockedAccounts(db, accounts))
        return storeFailure(err);
    if (accounts.empty()) {
        console.print("no account is locked: nothing changed\n");
        return {};
    }
    std::string list;
    for (const NamedAccount &a : accounts)
        list += "  " + printable(a.Login) + " (id " + std::to_string(a.ID) +
                (a.Removed ? ", no users row" : "") + ")\n";
    console.print("locked accounts:\n" + list);
    if (Outcome o = confirm(
            console,
            accounts.size() == 1 ? std::string("Unlock this account?")
                                 : "Unlock these " + std::to_string(accounts.size()) + " accounts?",
            assumeYes))
        return o;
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
