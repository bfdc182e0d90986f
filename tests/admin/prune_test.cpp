#include "admin/prune.hpp"

#include "admin_fixture.hpp"

#include <chrono>

namespace {

using qiro::testing::AdminTest;

class Prune : public AdminTest {
  protected:
    // One row, created \p daysAgo days ago; \p userId 0 for none.
    void row(int daysAgo, const std::string &ip, std::int64_t userId, const std::string &login,
             bool succeeded) {
        qiro::store::Arg user = qiro::store::Null{};
        if (userId != 0)
            user = userId;
        ASSERT_FALSE(db().exec(
            "INSERT INTO login_log (created_at, user_id, login, ip, succeeded) VALUES (?,?,?,?,?)",
            {std::chrono::system_clock::now() - std::chrono::hours(24 * daysAgo), user,
             std::string_view(login), std::string_view(ip), std::int64_t{succeeded}}));
    }
    std::vector<std::int64_t> ids() {
        std::vector<std::int64_t> out;
        qiro::store::Error err;
        auto rows = db().query("SELECT id FROM login_log ORDER BY id", {}, err);
        EXPECT_FALSE(err);
        while (rows.next()) {
            std::int64_t id = 0;
            EXPECT_FALSE(rows.scan({&id}));
            out.push_back(id);
        }
        return out;
    }
};

TEST_F(Prune, RemovesOnlyOldRowsThatNoBanLockOrPreviousLoginNeeds) {
    account("alice");
    account("bob");
    account("carol");
    const std::int64_t alice = 1, bob = 2, carol = 3;
    row(40, "A", alice, "alice", false); //  1 gone: A and alice succeed later
    row(40, "A", alice, "Alice", true);  //  2 kept: alice's earliest success
    row(40, "A", 0, "ghost", false);     //  3 gone: A succeeds later
    row(10, "A", 0, "ghost", false);     //  4 kept: younger than 30 days
    row(40, "B", alice, "alice", true);  //  5 gone: neither latest nor earliest nor previous
    row(40, "B", bob, "bob", true);      //  6 kept: bob's previous login
    row(40, "B", bob, "bob", true);      //  7 kept: bob's and B's latest success
    row(40, "A", bob, "bob", false);     //  8 kept: after bob's latest success
    row(40, "C", carol, "carol", false); //  9 kept: carol never succeeded
    row(40, "D", alice, "alice", false); // 10 kept: D never succeeded
    row(40, "A", alice, "alice", true);  // 11 kept: alice's previous login
    row(40, "A", alice, "alice", true);  // 12 kept: alice's and A's latest success
    for (int i = 0; i < 3; ++i)
        row(40, "A", alice, "alice", false); // 13-15 kept: alice is locked by them
    auto report = admin({"report"});
    ASSERT_EQ(report.Out, "{\"banned_ips\":[],\"locked_users\":[\"Alice\"]}\n");

    auto dry = admin({"prune", "--keep-days", "30", "--dry-run", "--batch-size", "4"});
    ASSERT_EQ(dry.Status, 0) << dry.Err;
    EXPECT_EQ(dry.Out, "would remove 3 rows older than 30 days (dry run: nothing removed)\n");
    EXPECT_EQ(ids().size(), 15u);

    // Batches of four ids split the log into four transactions.
    auto r = admin({"prune", "--keep-days", "30", "--batch-size", "4"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "removed 3 rows older than 30 days\n");
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{2, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(admin({"report"}).Out, report.Out);
    EXPECT_EQ(admin({"prune", "--keep-days", "30"}).Out, "removed 0 rows older than 30 days\n");
    // With no days kept, the young row goes as well.
    EXPECT_EQ(admin({"prune", "--keep-days", "0"}).Out, "removed 1 rows older than 0 days\n");
    // The login state followed every removal.
    auto check = admin({"state", "check"});
    EXPECT_EQ(check.Status, 0) << check.Out << check.Err;
}

TEST_F(Prune, AnEmptyLogRemovesNothing) {
    auto r = admin({"prune", "--keep-days", "7"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "removed 0 rows older than 7 days\n");
}

} // namespace
