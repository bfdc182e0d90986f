#include "app/report.hpp"

#include "app/db.hpp"
#include "app/login_state.hpp"

#include <algorithm>

namespace qiro::app {

namespace {

// A state row read for the report: its key, whether its key ever succeeded, whether it
// still matches the log row it last accounted for, and the text the report shows.
struct Entry {
    std::int64_t UserId = 0;
    std::int64_t LastSuccessId = 0;
    std::int64_t Sound = 0;
    std::string Text;
};

// Entries never succeeded come first, then those that did; each group in \p less order.
template <typename Less> std::vector<std::string> inReportOrder(std::vector<Entry> &entries,
                                                                Less less) {
    std::stable_partition(entries.begin(), entries.end(),
                          [](const Entry &e) { return e.LastSuccessId == 0; });
    auto mid = std::find_if(entries.begin(), entries.end(),
                            [](const Entry &e) { return e.LastSuccessId != 0; });
    std::sort(entries.begin(), mid, less);
    std::sort(mid, entries.end(), less);
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (Entry &e : entries)
        out.push_back(std::move(e.Text));
    return out;
}

// Reads the state rows at or over \p threshold with \p sql, recomputing from the log any
// row that no longer matches it (\p repairSql with the key) and reading again.
store::Error readEntries(std::string_view sql, std::string_view repairSql, bool byUser,
                         std::int64_t threshold, std::vector<Entry> &out) {
    // Two rounds: a row repaired in the first is sound in the second unless the log
    // changes meanwhile; past that the whole state is rebuilt once.
    for (int round = 0; round < 3; ++round) {
        out.clear();
        store::Error err;
        store::Rows rows = db->query(sql, {threshold}, err);
        if (err)
            return err;
        while (rows.next()) {
            Entry e;
            store::Error scanErr = byUser
                                       ? rows.scan({&e.UserId, &e.LastSuccessId, &e.Sound, &e.Text})
                                       : rows.scan({&e.LastSuccessId, &e.Sound, &e.Text});
            if (scanErr)
                return scanErr;
            out.push_back(std::move(e));
        }
        if (store::Error e = rows.err())
            return e;
        std::vector<Entry> unsound;
        for (const Entry &e : out)
            if (!e.Sound)
                unsound.push_back(e);
        if (unsound.empty())
            return {};
        if (round == 1) {
            if (store::Error e = rebuildState())
                return e;
            continue;
        }
        for (const Entry &e : unsound) {
            store::Arg key = byUser ? store::Arg(e.UserId) : store::Arg(std::string_view(e.Text));
            if (store::Error repairErr = db->exec(repairSql, {key}))
                return repairErr;
        }
    }
    return {store::make_error_code(store::Errc::Server),
            "the login state keeps changing under the report", 0};
}

bool byBytes(const Entry &a, const Entry &b) { return a.Text < b.Text; }
bool byUserId(const Entry &a, const Entry &b) { return a.UserId < b.UserId; }

} // namespace

std::pair<std::vector<std::string>, store::Error> bannedIPs() {
    std::vector<Entry> entries;
    store::Error err = readEntries(
        "SELECT s.last_success_id, EXISTS (SELECT 1 FROM login_log l WHERE l.id = s.last_id AND "
        "l.succeeded = s.last_succeeded AND l.created_at = s.last_created_at AND l.ip = s.ip), "
        "s.ip FROM ip_state s WHERE s.failures >= ?",
        "CALL qiro_ip_repair(?)", false, IPBanThreshold, entries);
    if (err)
        return {{}, err};
    return {inReportOrder(entries, byBytes), {}};
}

std::pair<std::vector<std::string>, store::Error> lockedUsers() {
    std::vector<Entry> entries;
    // The login shown is the one typed at the account's first success, or at its first
    // attempt when it never succeeded.
    store::Error err = readEntries(
        "SELECT s.user_id, s.last_success_id, EXISTS (SELECT 1 FROM login_log l WHERE l.id = "
        "s.last_id AND l.succeeded = s.last_succeeded AND l.created_at = s.last_created_at AND "
        "l.user_id = s.user_id), IFNULL(IF(s.last_success_id = 0, (SELECT f.login FROM "
        "login_log f WHERE f.user_id = s.user_id ORDER BY f.id LIMIT 1), (SELECT f.login FROM "
        "login_log f WHERE f.user_id = s.user_id AND f.succeeded = 1 ORDER BY f.id LIMIT 1)), "
        "'') FROM user_state s WHERE s.failures >= ?",
        "CALL qiro_user_repair(?)", true, UserLockThreshold, entries);
    if (err)
        return {{}, err};
    return {inReportOrder(entries, byUserId), {}};
}

store::Error buildReport(tmpl::Value &out) {
    if (store::Error err = verifyState())
        return err;
    auto [ips, ipErr] = bannedIPs();
    if (ipErr)
        return ipErr;
    auto [logins, loginErr] = lockedUsers();
    if (loginErr)
        return loginErr;
    tmpl::List ipList(ips.begin(), ips.end());
    tmpl::List loginList(logins.begin(), logins.end());
    out = tmpl::Value(tmpl::Map{{"banned_ips", tmpl::Value(std::move(ipList))},
                                {"locked_users", tmpl::Value(std::move(loginList))}});
    return {};
}

} // namespace qiro::app
