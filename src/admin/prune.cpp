#include "admin/prune.hpp"

#include "app/db.hpp"

#include <chrono>
#include <string>

namespace qiro::admin {

namespace {
// The rows of ids [?, ?) created before ? that no rule needs. Each rule needs only rows
// from a latest success on, the two latest successes of an account (the previous-login
// page), and an account's earliest success (the report takes a locked account's login
// from its success rows); a subquery that finds no success makes the comparison NULL,
// which keeps the row. Appended rows only add successes, so what is unneeded now stays
// unneeded while the service runs.
constexpr std::string_view Unneeded =
    " FROM login_log l WHERE l.id >= ? AND l.id < ? AND l.created_at < ?"
    " AND l.id < (SELECT MAX(s.id) FROM login_log s WHERE s.ip = l.ip AND s.succeeded = 1)"
    " AND (l.user_id IS NULL OR (l.id < (SELECT MAX(u.id) FROM login_log u"
    " WHERE u.user_id = l.user_id AND u.succeeded = 1)"
    " AND (l.succeeded = 0 OR (l.id > (SELECT MIN(u.id) FROM login_log u"
    " WHERE u.user_id = l.user_id AND u.succeeded = 1)"
    " AND l.id < (SELECT u.id FROM login_log u WHERE u.user_id = l.user_id AND u.succeeded = 1"
    " ORDER BY u.id DESC LIMIT 1 OFFSET 1)))))";

constexpr int BarWidth = 40;

void drawProgress(const Console &console, std::int64_t done, std::int64_t total,
                  std::int64_t rows, bool dryRun) {
    int filled = total == 0 ? BarWidth : static_cast<int>(done * BarWidth / total);
    std::string bar = "\r[" + std::string(static_cast<std::size_t>(filled), '#') +
                      std::string(static_cast<std::size_t>(BarWidth - filled), '.') + "] " +
                      std::to_string(total == 0 ? 100 : done * 100 / total) + "%  " +
                      std::to_string(rows) + (dryRun ? " rows to remove" : " rows removed");
    console.print(bar);
    std::fflush(console.Out);
}

store::Error pruneBatch(store::Tx &tx, const std::string &select, std::int64_t lo,
                        std::int64_t hi, store::Time cutoff, std::int64_t &removed) {
    // The ids are gathered first: a DELETE may not read the table it deletes from.
    if (store::Error e = tx.exec("CREATE TEMPORARY TABLE IF NOT EXISTS qiro_prune_ids "
                                 "(id BIGINT NOT NULL PRIMARY KEY)"))
        return e;
    if (store::Error e = tx.exec("DELETE FROM qiro_prune_ids"))
        return e;
    if (store::Error e = tx.exec(select, {lo, hi, cutoff}))
        return e;
    return tx.exec("DELETE login_log FROM login_log JOIN qiro_prune_ids ON login_log.id = "
                   "qiro_prune_ids.id",
                   {}, &removed);
}
} // namespace

Outcome prune(const Console &console, const PruneOptions &options) {
    using namespace std::chrono;
    store::Time cutoff = system_clock::now() - hours(24) * options.KeepDays;
    store::NullableInt first, last;
    if (store::Error e =
            app::db->queryRow("SELECT MIN(id), MAX(id) FROM login_log", {}, {&first, &last}))
        return storeFailure(e);
    std::int64_t total = 0;
    if (first.Valid)
        total = (last.Value - first.Value) / options.BatchIds + 1;
    const std::string count = "SELECT COUNT(1)" + std::string(Unneeded);
    const std::string select = "INSERT INTO qiro_prune_ids SELECT l.id" + std::string(Unneeded);
    bool bar = console.outTerminal();
    std::int64_t rows = 0;
    for (std::int64_t batch = 0; batch < total; ++batch) {
        std::int64_t lo = first.Value + batch * options.BatchIds;
        std::int64_t hi = lo + options.BatchIds;
        std::int64_t n = 0;
        store::Error err =
            options.DryRun
                ? app::db->queryRow(count, {lo, hi, cutoff}, {&n})
                : app::db->transaction([&](store::Tx &tx) {
                      return pruneBatch(tx, select, lo, hi, cutoff, n);
                  });
        if (err) {
            if (bar)
                console.print("\n");
            return storeFailure(err);
        }
        rows += n;
        if (bar)
            drawProgress(console, batch + 1, total, rows, options.DryRun);
    }
    if (bar)
        console.print("\n");
    std::string days = std::to_string(options.KeepDays);
    if (options.DryRun)
        console.print("would remove " + std::to_string(rows) + " rows older than " + days +
                      " days (dry run: nothing removed)\n");
    else
        console.print("removed " + std::to_string(rows) + " rows older than " + days + " days\n");
    return {};
}

} // namespace qiro::admin
