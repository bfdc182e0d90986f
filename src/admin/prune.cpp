#include "admin/prune.hpp"


#include <chrono>
#include <string>

namespace qiro::admin {

namespace {
// The bounds every rule keeps, per address and per account, taken once at the start: the
// latest success of each address; the latest, previous and earliest success of each
// account (the previous-login page shows the previous one, the report takes a locked
// account's login from its success rows, the earliest in practice). Key without a
// success has no bound, and then all its rows stay. Appended rows only move bounds up,
// so what is unneeded under these bounds stays unneeded while the service runs.
constexpr std::string_view Bounds[] = {
    "CREATE TEMPORARY TABLE qiro_prune_ip (ip LONGBLOB NOT NULL, last BIGINT NOT NULL, "
    "KEY ip (ip(255)))",
    "INSERT INTO qiro_prune_ip SELECT ip, MAX(id) FROM login_log WHERE succeeded = 1 GROUP BY ip",
    "CREATE TEMPORARY TABLE qiro_prune_user (user_id BIGINT NOT NULL PRIMARY KEY, last BIGINT "
    "NOT NULL, first BIGINT NOT NULL, previous BIGINT NULL)",
    "INSERT INTO qiro_prune_user SELECT user_id, MAX(id), MIN(id), NULL FROM login_log WHERE "
    "user_id IS NOT NULL AND succeeded = 1 GROUP BY user_id",
    "CREATE TEMPORARY TABLE qiro_prune_previous (user_id BIGINT NOT NULL PRIMARY KEY, "
    "previous BIGINT NOT NULL)",
    "INSERT INTO qiro_prune_previous SELECT l.user_id, MAX(l.id) FROM login_log l JOIN "
    "qiro_prune_user u ON u.user_id = l.user_id WHERE l.succeeded = 1 AND l.id < u.last GROUP "
    "BY l.user_id",
    "UPDATE qiro_prune_user u JOIN qiro_prune_previous p ON p.user_id = u.user_id SET "
    "u.previous = p.previous",
};

constexpr std::string_view DropBounds =
    "DROP TEMPORARY TABLE IF EXISTS qiro_prune_ip, qiro_prune_user, qiro_prune_previous";

// The rows of ids [?, ?) created before ? that lie before every bound of their address and
// account; a NULL bound (no previous success) makes the comparison NULL and keeps the row.
constexpr std::string_view Unneeded =
    " FROM login_log l JOIN qiro_prune_ip i ON i.ip = l.ip"
    " LEFT JOIN qiro_prune_user u ON u.user_id = l.user_id"
    " WHERE l.id >= ? AND l.id < ? AND l.created_at < ? AND l.id < i.last"
    " AND (l.user_id IS NULL OR (l.id < u.last"
    " AND (l.succeeded = 0 OR (l.id > u.first AND l.id < u.previous))))";

constexpr int BarWidth = 40;

void drawProgress(const Console &console, std::int64_t done, std::int64_t total, std::int64_t rows,
                  bool dryRun) {
    int filled = static_cast<int>(done * BarWidth / total);
    std::string bar = "\r[" + std::string(static_cast<std::size_t>(filled), '#') +
                      std::string(static_cast<std::size_t>(BarWidth - filled), '.') + "] " +
                      std::to_string(done * 100 / total) + "%  " + std::to_string(rows) +
                      (dryRun ? " rows to remove" : " rows removed");
    console.print(bar);
    std::fflush(console.Out);
}

store::Error pruneBatches(store::Pinned &conn, const Console &console, const PruneOptions &options,
                          std::int64_t &rows) {
    using namespace std::chrono;
    store::Time cutoff = system_clock::now() - hours(24) * options.KeepDays;
    store::NullableInt first, last;
    if (store::Error e =
            conn.queryRow("SELECT MIN(id), MAX(id) FROM login_log", {}, {&first, &last}))
        return e;
    if (!first.Valid)
        return {};
    for (std::string_view sql : Bounds)
        if (store::Error e = conn.exec(sql))
            return e;
    const std::string count = "SELECT COUNT(1)" + std::string(Unneeded);
    const std::string remove = "DELETE l" + std::string(Unneeded);
    const std::int64_t total = (last.Value - first.Value) / options.BatchIds + 1;
    const bool bar = console.outTerminal();
    for (std::int64_t batch = 0; batch < total; ++batch) {
        std::int64_t lo = first.Value + batch * options.BatchIds;
        std::int64_t hi = lo + options.BatchIds;
        std::int64_t n = 0;
        // One statement per batch: each commits on its own, all or nothing.
        store::Error err = options.DryRun ? conn.queryRow(count, {lo, hi, cutoff}, {&n})
                                          : conn.exec(remove, {lo, hi, cutoff}, &n);
        if (err) {
            if (bar)
                console.print("\n");
            return err;
        }
        rows += n;
        if (bar)
            drawProgress(console, batch + 1, total, rows, options.DryRun);
    }
    if (bar)
        console.print("\n");
    return {};
}
} // namespace

Outcome prune(const Console &console, const Database &db, const PruneOptions &options) {
    std::int64_t rows = 0;
    store::Error err = db.Store.pinned([&](store::Pinned &conn) {
        store::Error e = pruneBatches(conn, console, options, rows);
        conn.exec(DropBounds);
        return e;
    });
    if (err)
        return storeFailure(err);
    std::string days = std::to_string(options.KeepDays);
    if (options.DryRun)
        console.print("would remove " + std::to_string(rows) + " rows older than " + days +
                      " days (dry run: nothing removed)\n");
    else
        console.print("removed " + std::to_string(rows) + " rows older than " + days + " days\n");
    return {};
}

} // namespace qiro::admin
