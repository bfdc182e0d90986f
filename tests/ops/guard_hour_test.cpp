#include "ops/guard_watch.hpp"

#include "support/test_db.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace qiro;
using namespace qiro::ops;

namespace {

// Rows written as the service writes them, at the given ids and ages in seconds, with the
// state left to the watch's own check (which recomputes it).
void addRows(store::Db &db, const std::string &select) {
    ASSERT_FALSE(db.exec("SET @qiro_bulk_load = 1"));
    ASSERT_FALSE(db.exec("INSERT INTO login_log (id, created_at, user_id, login, ip, succeeded) " +
                         select));
    ASSERT_FALSE(db.exec("SET @qiro_bulk_load = NULL"));
}

std::int64_t failuresOf(const std::vector<FailureCount> &top, const std::string &key) {
    auto it = std::find_if(top.begin(), top.end(),
                           [&](const FailureCount &c) { return c.Key == key; });
    return it == top.end() ? 0 : it->Failures;
}

// The hour counts every row written within it among the newest HourRowLimit, however far
// apart their ids are, and says when the limit cut it.
TEST(GuardHour, CountsEveryRowOfTheHourWhateverTheIds) {
    qiro::testing::TestDatabase tdb;
    store::Db db(tdb.config());
    // Eleven failures of one address a minute ago, then a row far beyond them in the ids.
    addRows(db, "SELECT seq, NOW(6) - INTERVAL 1 MINUTE, NULL, 'nobody', '203.0.113.5', 0 "
                "FROM seq_1_to_11");
    addRows(db, "SELECT 5000000, NOW(6), NULL, 'other', '198.51.100.1', 0");
    GuardWatch watch(db, login::Thresholds{});
    GuardSnapshot s = watch.compute(nullptr, true);
    ASSERT_TRUE(s.StateProblem.empty()) << s.StateProblem;
    EXPECT_EQ(failuresOf(s.TopAddresses, "203.0.113.5"), 11);
    EXPECT_EQ(failuresOf(s.TopLogins, "nobody"), 11);
    EXPECT_FALSE(s.HourTruncated);
    std::int64_t failed = 0;
    for (const MinuteCount &m : s.Minutes)
        failed += m.Failed;
    EXPECT_EQ(failed, 12);
}

TEST(GuardHour, SaysWhenTheLimitCutsTheHour) {
    qiro::testing::TestDatabase tdb;
    store::Db db(tdb.config());
    // A row two hours old just past the limit: the newest rows hold the whole hour.
    addRows(db, "SELECT 1, NOW(6) - INTERVAL 2 HOUR, NULL, 'old', '192.0.2.1', 0");
    addRows(db, "SELECT 1 + seq, NOW(6), NULL, 'x', '192.0.2.2', 0 FROM seq_1_to_" +
                    std::to_string(HourRowLimit));
    GuardWatch watch(db, login::Thresholds{});
    GuardSnapshot whole = watch.compute(nullptr, true);
    ASSERT_TRUE(whole.StateProblem.empty()) << whole.StateProblem;
    EXPECT_FALSE(whole.HourTruncated);
    EXPECT_EQ(failuresOf(whole.TopAddresses, "192.0.2.2"), HourRowLimit);
    // One more row of the hour: the row past the limit is now one of the hour's.
    addRows(db, "SELECT " + std::to_string(HourRowLimit + 2) + ", NOW(6), NULL, 'x', "
                "'192.0.2.2', 0");
    ASSERT_FALSE(db.exec("UPDATE login_log SET created_at = NOW(6) WHERE id = 1"));
    GuardSnapshot cut = watch.compute(nullptr, true);
    EXPECT_TRUE(cut.HourTruncated);
}

} // namespace
