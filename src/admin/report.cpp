/*
 * Reads the banned addresses and locked logins through the service's attempt log under db.Limits,
 * then prints them as JSON or as one table.
 */
#include "admin/report.hpp"

#include "admin/table.hpp"
#include "login_db/mariadb_attempt_log.hpp"

namespace qiro::admin {

namespace {
// The kind repeats on each row so that both lists fit one table; printable is applied because a
// login is text someone typed.
void addEntries(Table &table, const std::vector<std::string> &entries, const std::string &kind) {
    for (const std::string &entry : entries)
        table.add({kind, printable(entry)});
}
} // namespace

Outcome printReport(const Console &console, const Database &db, bool table) {
    login::ReportLists report;
    login_db::MariaDbAttemptLog log(db.Store);
    if (store::Error e = log.readReport(db.Limits, report))
        return storeFailure(e);
    if (!table) {
        console.print(login::reportJson(report) + "\n");
        return {};
    }
    Table t({"KIND", "VALUE"});
    addEntries(t, report.BannedIPs, "banned address");
    addEntries(t, report.LockedUsers, "locked login");
    console.print(t.text());
    return {};
}

} // namespace qiro::admin
