#include "admin/report.hpp"

#include "admin/table.hpp"
#include "app/report.hpp"
#include "render/json.hpp"

namespace qiro::admin {

namespace {
void addEntries(Table &table, const tmpl::Value &report, const std::string &key,
                const std::string &kind) {
    for (const tmpl::Value &entry : report.asMap().at(key).asList())
        table.add({kind, printable(entry.asText())});
}
} // namespace

Outcome printReport(const Console &console, bool table) {
    tmpl::Value report;
    if (store::Error e = app::buildReport(report))
        return storeFailure(e);
    if (!table) {
        std::string json;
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
