/*
 * Lists the devices an account is trusted on and withdraws that trust. Trust is derived from the
 * login log: a device counts while the log holds a success of the account with it. Revoking
 * therefore clears the device from the account's log rows, keeping the rows themselves, and
 * deletes the device's state row. Both commands start from the same query, so revoking acts only
 * on devices that listing would show.
 */
#include "admin/devices.hpp"

#include "admin/table.hpp"
#include "admin/terminal.hpp"
#include "text/hex.hpp"

namespace qiro::admin {

namespace {
std::string hexOf(const std::string &device) {
    return text::toHex(reinterpret_cast<const unsigned char *>(device.data()), device.size());
}

std::string revokedLine(const NamedAccount &account, const std::string &device,
                        std::int64_t detached) {
    return "revoked device " + hexOf(device) + " of " + accountName(account) + ": detached " +
           std::to_string(detached) + " log rows from it\n";
}
} // namespace

Outcome trustedDevices(const Database &db, std::int64_t userId, std::vector<TrustedDevice> &out) {
    out.clear();
    // Trusted while the log holds a success of the account with the device; its failures
    // are its rows after its latest success, as the service counts them.
    store::Error err;
    // The inner query finds the latest success per device, the outer one reads that row and counts
    // the later rows with the same device. With successes at ids 5 and 7 and failures at 8 and 9,
    // row 7 is returned with a count of 2.
    store::Rows rows = db.Store.query(
        "SELECT l.device, l.created_at, l.ip, (SELECT COUNT(1) FROM login_log f WHERE f.device "
        "= l.device AND f.id > l.id) FROM login_log l JOIN (SELECT device, MAX(id) AS id FROM "
        "login_log WHERE user_id = ? AND succeeded = 1 AND device IS NOT NULL GROUP BY device) "
        "m ON l.id = m.id ORDER BY l.id DESC",
        {userId}, err);
    if (err)
        return storeFailure(err);
    while (rows.next()) {
        TrustedDevice d;
        if (store::Error e = rows.scan({&d.Device, &d.LatestSuccess, &d.IP, &d.Failures}))
            return storeFailure(e);
        out.push_back(std::move(d));
    }
    if (store::Error e = rows.err())
        return storeFailure(e);
    return {};
}

std::string deviceTable(const Database &db, const std::vector<TrustedDevice> &devices) {
    std::int64_t allowed = db.Limits.TrustedDevices;
    std::vector<std::string> header{"DEVICE", "LATEST SUCCESS", "ADDRESS", "FAILURES"};
    // The STATE column exists only under a positive limit; header and rows test the same condition
    // so that their cell counts match.
    if (allowed > 0)
        header.push_back("STATE");
    Table table(std::move(header));
    for (const TrustedDevice &d : devices) {
        std::vector<std::string> row{hexOf(d.Device), shownTime(d.LatestSuccess),
                                     printable(d.IP), std::to_string(d.Failures)};
        // The limit itself already refuses: with 3 allowed, 2 failures show "open" and 3 show
        // "refused".
        if (allowed > 0)
            row.push_back(d.Failures >= allowed ? "refused" : "open");
        table.add(std::move(row));
    }
    return table.text();
}

Outcome listDevices(const Console &console, const Database &db, const NamedAccount &account) {
    std::vector<TrustedDevice> devices;
    if (Outcome o = trustedDevices(db, account.ID, devices))
        return o;
    console.print(devices.empty() ? std::string("no trusted devices\n") : deviceTable(db, devices));
    return {};
}

Outcome revokeDevices(const Console &console, const Database &db, const NamedAccount &account,
                      const std::string &device, bool all, bool assumeYes) {
    std::vector<TrustedDevice> trusted;
    if (Outcome o = trustedDevices(db, account.ID, trusted))
        return o;
    std::vector<std::string> revoked;
    // A single device is matched against the account's own list, so an id that belongs only to
    // another account selects nothing.
    for (const TrustedDevice &d : trusted)
        if (all || d.Device == device)
            revoked.push_back(d.Device);
    // Nothing to revoke is a success, not a refusal, so repeating a revocation does no harm and
    // exits with 0.
    if (revoked.empty()) {
        console.print(accountName(account) +
                      (all ? std::string(" has no trusted devices")
                           : " has no trusted device " + hexOf(device)) +
                      ": nothing changed\n");
        return {};
    }
    if (all) {
        console.print("trusted devices of " + accountName(account) + ":\n" +
                      deviceTable(db, trusted));
        // Asked after the table is shown and before the transaction starts; a failure from it
        // returns with nothing changed.
        if (Outcome o = confirm(
                console, "Revoke these " + std::to_string(revoked.size()) + " devices?", assumeYes))
            return o;
    }
    // One count per device at the same index as revoked, filled inside the transaction and printed
    // after it.
    std::vector<std::int64_t> detached(revoked.size(), 0);
    store::Error txErr = db.Store.transaction([&](store::Pinned &tx) {
        for (std::size_t i = 0; i < revoked.size(); ++i) {
            store::Arg id = std::string_view(revoked[i]);
            // The state row first, as an attempt locks it before it writes a log row of the
            // device: the two never wait for each other in opposite orders.
            if (store::Error e = tx.exec("DELETE FROM device_state WHERE device = ?", {id}))
                return e;
            // Limited to this account, so the rows of other accounts keep the device. With the
            // column NULL, the rows no longer match the trust query, which requires a device.
            if (store::Error e =
                    tx.exec("UPDATE login_log SET device = NULL WHERE device = ? AND user_id = ?",
                            {id, account.ID}, &detached[i]))
                return e;
        }
        return store::Error{};
    });
    if (txErr)
        return storeFailure(txErr);
    // Printed only once the transaction has succeeded, so no device is reported as revoked when
    // the change failed.
    for (std::size_t i = 0; i < revoked.size(); ++i)
        console.print(revokedLine(account, revoked[i], detached[i]));
    return {};
}

} // namespace qiro::admin
