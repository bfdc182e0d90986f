/*
 * Checks that the report of banned addresses and locked accounts, read from the kept state rows,
 * matches what grouped SQL over the whole login log yields. A test fills or alters login_log, then
 * one shared comparison reads both sides for a range of thresholds and asks checkState to count
 * wrong state rows. The open handle and the thresholds are shared variables: the fixture sets and
 * clears the first, while the log generator and the comparison both overwrite the second. A
 * separate test needs no database and compares two JSON writers byte for byte.
 */
#include "app/report.hpp"

#include "render/json.hpp"

#include "login_db/login_state.hpp"
#include "login_db/mariadb_attempt_log.hpp"
#include "support/test_db.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace qiro::login_db;
using namespace qiro::login;

using namespace qiro;
using namespace qiro::app;

namespace {

// The handle and the thresholds the report is read with; the fixture opens the handle.
std::unique_ptr<store::Db> db;
// Mutable shared state: the reference functions read whatever value was set last, so a caller sets
// both fields before asking for a list.
Thresholds limits;

// The report as the grouped statements over the whole log compute it: the reference the
// state-based report must equal, entry for entry and in the same order.
std::vector<std::string> referenceBanned() {
    std::vector<std::string> out;
    store::Error err;
    {
        // First half of the list: addresses with no success at all, where every row counts as a
        // failure. These come before the addresses from the second statement, and that order is
        // part of what is compared.
        store::Rows rows = db->query(
            "SELECT ip FROM (SELECT ip, MAX(succeeded) as max_succeeded, COUNT(1) as cnt "
            "FROM login_log GROUP BY ip) AS t0 WHERE t0.max_succeeded = 0 AND t0.cnt >= ?",
            {limits.IPBan}, err);
        EXPECT_FALSE(err) << err.Message;
        while (rows.next()) {
            std::string ip;
            EXPECT_FALSE(rows.scan({&ip}));
            out.push_back(ip);
        }
    }
    // Second half: addresses that have succeeded at least once, each with the id of its latest
    // success. The two halves cannot overlap, because MAX(succeeded) is 0 in one and 1 in the
    // other.
    store::Rows rows = db->query(
        "SELECT ip, MAX(id) AS last_login_id FROM login_log WHERE succeeded = 1 GROUP by ip", {},
        err);
    EXPECT_FALSE(err) << err.Message;
    while (rows.next()) {
        std::string ip;
        std::int64_t last = 0, count = 0;
        EXPECT_FALSE(rows.scan({&ip, &last}));
        // Rows after the latest success can only be failures, so a plain count is enough. With a
        // success at id 5 and failures at 6 and 7 the count is 2: listed at threshold 2, not at 3.
        EXPECT_FALSE(db->queryRow("SELECT COUNT(1) AS cnt FROM login_log WHERE ip = ? AND ? < id",
                                  {std::string_view(ip), last}, {&count}));
        // A count of 0 still passes at thresholds 0 and -1, so there every address with a success
        // is listed too.
        if (count >= limits.IPBan)
            out.push_back(ip);
    }
    return out;
}

std::vector<std::string> referenceLocked() {
    std::vector<std::string> out;
    store::Error err;
    {
        // Grouping is by user_id alone, so the spellings of one account's login count together.
        // The login column is neither grouped nor aggregated, which leaves the server to pick the
        // row whose spelling is returned.
        store::Rows rows = db->query(
            "SELECT user_id, login FROM (SELECT user_id, login, MAX(succeeded) as max_succeeded, "
            "COUNT(1) as cnt FROM login_log GROUP BY user_id) AS t0 WHERE t0.user_id IS NOT NULL "
            "AND t0.max_succeeded = 0 AND t0.cnt >= ?",
            {limits.UserLock}, err);
        EXPECT_FALSE(err) << err.Message;
        while (rows.next()) {
            std::int64_t id = 0;
            std::string login;
            EXPECT_FALSE(rows.scan({&id, &login}));
            out.push_back(login);
        }
    }
    store::Rows rows =
        db->query("SELECT user_id, login, MAX(id) AS last_login_id FROM login_log WHERE user_id "
                  "IS NOT NULL AND succeeded = 1 GROUP BY user_id",
                  {}, err);
    EXPECT_FALSE(err) << err.Message;
    while (rows.next()) {
        std::int64_t id = 0, last = 0, count = 0;
        std::string login;
        EXPECT_FALSE(rows.scan({&id, &login, &last}));
        EXPECT_FALSE(db->queryRow(
            "SELECT COUNT(1) AS cnt FROM login_log WHERE user_id = ? AND ? < id", {id, last},
            {&count}));
        if (count >= limits.UserLock)
            out.push_back(login);
    }
    return out;
}

class Report : public ::testing::Test {
  protected:
    void SetUp() override { db = std::make_unique<store::Db>(tdb_.config()); }
    // The handle is a namespace-scope variable and would outlive the fixture, so it is closed
    // here, before tdb_ is destroyed.
    void TearDown() override { db.reset(); }

    /// Compares the report with the reference for every threshold of interest.
    static void expectSameAsReference(const std::string &when) {
        SCOPED_TRACE(when);
        // The values -1 and 0 cover thresholds that a count of zero already meets; the rest step
        // through run lengths one at a time, so an off-by-one in a comparison shows up.
        for (std::int64_t t : {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}) {
            limits.IPBan = t;
            limits.UserLock = t;
            tmpl::Value report;
            MariaDbAttemptLog log(*db);
            store::Error err = buildReport(log, limits, report);
            ASSERT_FALSE(err) << err.Message;
            auto [ips, ipErr] = bannedIPs(*db, limits);
            auto [logins, loginErr] = lockedUsers(*db, limits);
            ASSERT_FALSE(ipErr) << ipErr.Message;
            ASSERT_FALSE(loginErr) << loginErr.Message;
            EXPECT_EQ(ips, referenceBanned()) << "threshold " << t;
            EXPECT_EQ(logins, referenceLocked()) << "threshold " << t;
        }
        // Takes no thresholds, so once per log state is enough, after the reads above.
        auto [check, err] = checkState(*db);
        ASSERT_FALSE(err) << err.Message;
        EXPECT_EQ(check.AddressesWrong, 0);
        EXPECT_EQ(check.AccountsWrong, 0);
    }

    qiro::testing::TestDatabase tdb_;
};

// A log of one shape: addresses of every kind (short, sharing a 255-byte prefix, binary),
// accounts whose login is typed in several cases, rows without an account, and runs of
// failures around the thresholds. Rows come both from outside (plain inserts, kept in
// step by the triggers) and from decided attempts.
void generateLog(unsigned seed, int rows) {
    std::mt19937 rng(seed);
    std::string prefix(255, 'p');
    // The long entries agree in their first 255 bytes and differ only beyond them, so a key cut at
    // that length would merge them. The binary entry is given an explicit length because its first
    // byte is NUL.
    std::vector<std::string> ips = {"10.0.0.1", "10.0.0.2", "198.51.100.7, 10.0.0.3", "",
                                    prefix + "a", prefix + "b", prefix + std::string(40, 'b'),
                                    std::string("\x00\xff\x01", 3), "\xfe\x80::1", "203.0.113.9"};
    const char *logins[][3] = {{"alice", "ALICE", "Alice"}, {"bob", "Bob", "BOB"},
                               {"carol", "carol", "CAROL"}, {"dave", "dAve", "DAVE"}};
    std::uniform_int_distribution<int> ipOf(0, static_cast<int>(ips.size()) - 1);
    // -1 stands for an attempt without an account; 0 to 3 index the logins table and become user
    // ids 1 to 4.
    std::uniform_int_distribution<int> userOf(-1, 3);
    std::uniform_int_distribution<int> caseOf(0, 2);
    std::uniform_int_distribution<int> percent(0, 99);
    // Percentage of successes: seeds 1, 2, 3 and 4 give 15, 25, 35 and 5, and seed 7 gives 35.
    int successShare = 5 + static_cast<int>(seed % 4) * 10;
    // The index advances in the inner loop, so the limit is on attempts and not on runs; the last
    // run is cut short when it is reached.
    for (int i = 0; i < rows;) {
        const std::string &ip = ips[static_cast<std::size_t>(ipOf(rng))];
        int user = userOf(rng);
        std::string login = user < 0 ? "nobody" : logins[user][caseOf(rng)];
        // A run of attempts of one address and account, as an attacker makes them.
        int run = 1 + percent(rng) % 6;
        for (int k = 0; k < run && i < rows; ++k, ++i) {
            bool ok = percent(rng) < successShare;
            if (percent(rng) < 30) {
                std::optional<std::int64_t> id;
                if (user >= 0)
                    id = user + 1;
                // Far above the number of rows generated, so neither threshold can be reached
                // here. The shared values stay changed afterwards; the comparison sets its own.
                limits.IPBan = 1000000;
                limits.UserLock = 1000000;
                auto [v, err] = decideAttempt(*db, limits, ip, login, id,
                                              ok ? Verdict::Granted : Verdict::WrongPassword,
                                              std::chrono::system_clock::now());
                ASSERT_FALSE(err) << err.Message;
                continue;
            }
            store::Arg uid = store::Null{};
            if (user >= 0)
                uid = std::int64_t{user + 1};
            store::Error err = db->exec(
                "INSERT INTO login_log (created_at, user_id, login, ip, succeeded) VALUES "
                "(NOW(6), ?, ?, ?, ?)",
                {uid, std::string_view(login), std::string_view(ip), std::int64_t{ok ? 1 : 0}});
            ASSERT_FALSE(err) << err.Message;
        }
    }
}

TEST_F(Report, EqualsTheGroupedStatementsOnLogsOfManyShapes) {
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // The seeds share one database, so each log starts from a delete of the previous one,
        // which the kept state has to follow as well.
        ASSERT_FALSE(db->exec("DELETE FROM login_log"));
        generateLog(seed, 400);
        expectSameAsReference("as generated");
    }
}

// Changes an operator makes to the log from outside show in the next report.
TEST_F(Report, FollowsChangesMadeToTheLogFromOutside) {
    generateLog(7, 400);
    // Taken before the first change, since the later reload steps restore their rows, ids
    // included, from this copy.
    ASSERT_FALSE(db->exec("CREATE TABLE log_copy AS SELECT * FROM login_log"));
    struct Change {
        const char *Name;
        std::vector<const char *> Sql;
    };
    // The order matters: each change works on what the previous one left. The reload needs the
    // table truncated just before it, and the insert trigger, once dropped, is still gone when the
    // state rows are deleted.
    const Change changes[] = {
        {"failures deleted", {"DELETE FROM login_log WHERE succeeded = 0 AND id % 3 = 0"}},
        {"successes deleted", {"DELETE FROM login_log WHERE succeeded = 1 AND id % 2 = 0"}},
        {"failures detached from their accounts",
         {"UPDATE login_log SET user_id = NULL WHERE succeeded = 0 AND id % 5 = 1"}},
        {"rows moved to another address", {"UPDATE login_log SET ip = '10.0.0.9' WHERE id % 7 = 0"}},
        {"a success inserted", {"INSERT INTO login_log (created_at, user_id, login, ip, succeeded) "
                                "VALUES (NOW(6), 2, 'bob', '10.0.0.1', 1)"}},
        {"truncated", {"TRUNCATE login_log"}},
        {"reloaded", {"INSERT INTO login_log SELECT * FROM log_copy"}},
        {"truncated and reloaded with the triggers gone",
         {"DROP TRIGGER login_log_state_insert", "TRUNCATE login_log",
          "INSERT INTO login_log SELECT * FROM log_copy WHERE id % 2 = 0"}},
        {"state rows lost", {"DELETE FROM ip_state", "DELETE FROM user_state"}},
    };
    for (const auto &c : changes) {
        // The statements of one change run back to back; only their combined result is compared.
        for (const char *sql : c.Sql) {
            store::Error err = db->exec(sql);
            ASSERT_FALSE(err) << c.Name << ": " << err.Message;
        }
        expectSameAsReference(c.Name);
    }
}

} // namespace

namespace {

// GET /report writes its body with the renderer's JSON writer, qiro-admin report with the
// login domain's own (it links no template or renderer library): the same bytes, whatever
// the addresses and logins hold.
TEST(ReportJson, TheToolsBytesAreTheRoutes) {
    const std::vector<std::string> values = {
        "10.0.0.1",         "", "\"quoted\" \\ back",          "<script>&amp;",
        "line\nfeed\r\t",   std::string("nul\0byte", 8),       "\x01\x1f\x7f",
        "\xe2\x80\xa8\xe2\x80\xa9", "\xff\xfe bad", "\xe2\x80\xae" "rtl", "caf\xc3\xa9 \xf0\x9f\x94\x91"};
    // Moves the boundary through the 11 values, giving 12 splits. At 0 the banned list is empty,
    // at 11 the locked list is, and in between each value is written from both lists.
    for (std::size_t split = 0; split <= values.size(); ++split) {
        ReportLists lists;
        lists.BannedIPs.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(split));
        lists.LockedUsers.assign(values.begin() + static_cast<std::ptrdiff_t>(split), values.end());
        tmpl::List ips(lists.BannedIPs.begin(), lists.BannedIPs.end());
        tmpl::List logins(lists.LockedUsers.begin(), lists.LockedUsers.end());
        tmpl::Value value(tmpl::Map{{"banned_ips", tmpl::Value(std::move(ips))},
                                    {"locked_users", tmpl::Value(std::move(logins))}});
        std::string rendered;
        ASSERT_FALSE(render::encodeJSON(value, rendered));
        // Compares raw text rather than parsed JSON, so key order, spacing and the choice of
        // escapes must agree too.
        EXPECT_EQ(reportJson(lists), rendered) << "split " << split;
    }
}

} // namespace
