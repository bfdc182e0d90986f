/*
 * Prints the service's own report for an operator, as JSON or as a table, building the whole text
 * before the single print so that a failure on the way leaves no partial output.
 */
#include "admin/report.hpp"

#include "admin/table.hpp"
#include "app/mariadb_attempt_log.hpp"
#include "app/report.hpp"
#include "render/json.hpp"

namespace qiro::admin {

namespace {
// Repeats kind in each row, so that a line still tells what it lists when it is read or filtered
// alone.
void addEntries(Table &table, const tmpl::Value &report, const std::string &key,
                const std::string &kind) {
    for (const tmpl::Value &entry : report.asMap().at(key).asList())
        table.add({kind, printable(entry.asText())});
}
} // namespace

Outcome printReport(const Console &console, const Database &db, bool table) {
    tmpl::Value report;
    app::MariaDbAttemptLog log(db.Store);
    if (store::Error e = app::buildReport(log, db.Limits, report))
        return storeFailure(e);
    if (!table) {
        std::string json;
        // An encoding failure shares the kind Store, and with it exit status 2.
        if (std::error_code ec = render::encodeJSON(report, json))
            return failure(Errc::Store, "cannot encode the report: " + ec.message());
        console.print(json + "\n");
        return {};
    }
    Table t({"KIND", "VALUE"});
    addEntries(t, report, "banned_ips", "banned address");
    addEntries(t, report, "locked_users", "locked login");
    console.print(t.text());
    return {};
}

} // namespace qiro::admin
