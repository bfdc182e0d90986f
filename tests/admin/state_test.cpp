/*
 * Damages the stored login state behind the tool's back and checks that state check notices it and
 * state rebuild restores it from login_log.
 */
#include "admin/state.hpp"

#include "admin_fixture.hpp"

namespace {

using qiro::testing::AdminTest;

class State : public AdminTest {};

TEST_F(State, CheckFindsRowsThatDifferAndRebuildMendsThem) {
    qiro::login::User alice = account("alice");
    attempts(4, false, "10.0.0.1", &alice);
    attempts(2, false, "10.0.0.2", nullptr, "ghost");
    const std::string sound = "addresses: 2 rows, 0 differing from the log\n"
                              "accounts: 1 rows, 0 differing from the log\n";
    auto ok = admin({"state", "check"});
    EXPECT_EQ(ok.Status, 0) << ok.Err;
    EXPECT_EQ(ok.Out, sound);

    // One row gets a wrong value and another disappears. The missing address counts as differing
    // although it is not among the rows counted, hence "1 rows, 1 differing".
    ASSERT_FALSE(db().exec("UPDATE user_state SET failures = 0"));
    ASSERT_FALSE(db().exec("DELETE FROM ip_state WHERE ip = '10.0.0.2'"));
    auto wrong = admin({"state", "check"});
    EXPECT_EQ(wrong.Status, 1);
    EXPECT_EQ(wrong.Out, "addresses: 1 rows, 1 differing from the log\n"
                         "accounts: 1 rows, 1 differing from the log\n");
    EXPECT_EQ(wrong.Err, "qiro-admin: the login state differs from login_log; qiro-admin state "
                         "rebuild recomputes it\n");

    auto rebuilt = admin({"state", "rebuild"});
    EXPECT_EQ(rebuilt.Status, 0) << rebuilt.Err;
    EXPECT_EQ(rebuilt.Out, "rebuilt the login state from login_log\n" + sound);
    EXPECT_EQ(admin({"state", "check"}).Status, 0);
    // An unknown subcommand exits with 2, distinct from the 1 that reports a difference.
    EXPECT_EQ(admin({"state", "fix"}).Status, 2);
}

} // namespace
