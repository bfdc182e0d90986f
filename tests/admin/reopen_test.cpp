/*
 * Runs the unlock and unban commands against a log that already holds a locked account and a
 * banned address, and compares their exact output and the rows they leave. The two commands lift a
 * refusal in different ways: unlock clears user_id on the account's failed rows, while unban
 * appends a success row for the address. The tests therefore check that neither disturbs the
 * other's refusals, nor the previous logins saved in pages_ during set-up. The last test starts
 * the binary on a pseudo-terminal, since the confirmation question needs one.
 */
#include "admin/reopen.hpp"

#include "admin_fixture.hpp"

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using qiro::login::User;
using qiro::testing::AdminTest;

class Reopen : public AdminTest {
  protected:
    // Expected messages rely on the order here: alice gets id 1 and bob id 2. The log ends up with
    // 2 + 2 + 3 + 1 + 1 + 8 = 17 rows, the base of every total row count below.
    void SetUp() override {
        AdminTest::SetUp();
        alice_ = account("alice");
        bob_ = account("bob");
        // Both have a previous login to show; then alice fails three times (locked), and
        // 10.0.0.9 collects ten failures over both accounts and an unknown login (banned).
        attempts(2, true, "10.0.0.1", &alice_);
        attempts(2, true, "10.0.0.2", &bob_);
        attempts(3, false, "10.0.0.3", &alice_, "ALICE");
        attempts(1, false, "10.0.0.9", &bob_);
        attempts(1, false, "10.0.0.9", &alice_);
        attempts(8, false, "10.0.0.9", nullptr, "mallory");
        ASSERT_TRUE(locked(alice_));
        ASSERT_TRUE(banned("10.0.0.9"));
        // Saved once the lock and the ban are in place, so a later comparison with currentPages()
        // shows whether a command changed a previous login.
        pages_ = {previousLogin(alice_), previousLogin(bob_)};
    }
    std::vector<std::string> currentPages() { return {previousLogin(alice_), previousLogin(bob_)}; }

    User alice_, bob_;
    std::vector<std::string> pages_;
};

TEST_F(Reopen, UnlockDetachesTheFailuresSinceTheLatestSuccessAndNothingElse) {
    ASSERT_FALSE(locked(bob_));
    attempts(1, false, "10.0.0.4", &bob_);
    auto r = admin({"unlock", "Alice"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    // The failure from 10.0.0.9 came after the three, so four are detached.
    EXPECT_EQ(r.Out, "unlocked \"alice\" (id 1): detached 4 failed attempts from the account\n");
    EXPECT_FALSE(locked(alice_));
    // Unlocking updates rows and deletes none: 17 from the set-up plus bob's failure above.
    EXPECT_EQ(number("SELECT COUNT(1) FROM login_log"), 18);
    EXPECT_EQ(number("SELECT COUNT(1) FROM login_log WHERE user_id IS NULL AND login = 'ALICE'"),
              3);
    EXPECT_EQ(number("SELECT COUNT(1) FROM login_log WHERE user_id = 1"), 2);
    EXPECT_EQ(number("SELECT COUNT(1) FROM login_log WHERE user_id = 2 AND succeeded = 0"), 2);
    // Addresses keep counting every failure, and pages show the same previous logins.
    EXPECT_TRUE(banned("10.0.0.9"));
    // Detaching clears the account but leaves the ip of the row, so the address still has its
    // three failures.
    EXPECT_EQ(qiro::login_db::ipFailures(db(), "10.0.0.3").first, 3);
    EXPECT_EQ(currentPages(), pages_);
    auto check = admin({"state", "check"});
    EXPECT_EQ(check.Status, 0) << check.Out << check.Err;

    // Repeating the command is no error and exits with 0, unlike a login that names no account,
    // which exits with 1.
    auto again = admin({"unlock", "alice"});
    EXPECT_EQ(again.Status, 0);
    EXPECT_EQ(again.Out,
              "\"alice\" has no failed attempts since its latest success: nothing changed\n");
    auto missing = admin({"unlock", "nobody"});
    EXPECT_EQ(missing.Status, 1);
    EXPECT_EQ(missing.Err, "qiro-admin: no account with the login \"nobody\"\n");
}

// The report keeps listing a locked account whose users row is deleted, under the login
// of its log rows: unlock takes that login, or the account's id, and clears its lock.
TEST_F(Reopen, UnlockClearsTheLockOfAnAccountWhoseRowIsGone) {
    User carol = account("carol"), dave = account("dave");
    // carol has a success before her failures and dave has none, so both an account with a latest
    // success and one without are covered.
    attempts(1, true, "10.0.0.6", &carol, "Carol");
    attempts(3, false, "10.0.0.6", &carol);
    attempts(3, false, "10.0.0.7", &dave);
    ASSERT_FALSE(db().exec("DELETE FROM users WHERE login IN ('carol', 'dave')"));
    EXPECT_EQ(admin({"report"}).Out,
              "{\"banned_ips\":[\"10.0.0.9\"],\"locked_users\":[\"dave\",\"alice\",\"Carol\"]}\n");

    auto byLogin = admin({"unlock", "--", "Carol"});
    ASSERT_EQ(byLogin.Status, 0) << byLogin.Err;
    EXPECT_EQ(byLogin.Out, "unlocked \"Carol\" (id 3, no users row): detached 3 failed attempts "
                           "from the account\n");
    // Compared byte for byte: no account's collation applies any more.
    auto otherCase = admin({"unlock", "DAVE"});
    EXPECT_EQ(otherCase.Status, 1);
    EXPECT_EQ(otherCase.Err, "qiro-admin: no account with the login \"DAVE\"\n");
    auto byId = admin({"unlock", "--id", "4"});
    ASSERT_EQ(byId.Status, 0) << byId.Err;
    EXPECT_EQ(byId.Out, "unlocked \"dave\" (id 4, no users row): detached 3 failed attempts from "
                        "the account\n");
    EXPECT_EQ(admin({"report"}).Out,
              "{\"banned_ips\":[\"10.0.0.9\"],\"locked_users\":[\"alice\"]}\n");
    EXPECT_EQ(admin({"state", "check"}).Status, 0);

    auto existing = admin({"unlock", "--id", "1"});
    ASSERT_EQ(existing.Status, 0) << existing.Err;
    EXPECT_EQ(existing.Out, "unlocked \"alice\" (id 1): detached 4 failed attempts from the "
                            "account\n");
    // Carol's success row still carries id 3, so the id is recognised even with nothing left to
    // detach. No row carries 99, so that one is an error.
    EXPECT_EQ(admin({"unlock", "--id", "3"}).Out,
              "\"Carol\" has no failed attempts since its latest success: nothing changed\n");
    auto unknown = admin({"unlock", "--id", "99"});
    EXPECT_EQ(unknown.Status, 1);
    EXPECT_EQ(unknown.Err, "qiro-admin: no account with the id 99\n");

    // Two removed accounts under one login: the tool names their ids instead of choosing.
    User erin = account("erin");
    // Each erin gets three failures of her own, enough to lock ids 5 and 6 separately. The shared
    // address reaches only six, short of a ban.
    attempts(3, false, "10.0.0.8", &erin);
    ASSERT_FALSE(db().exec("DELETE FROM users WHERE login = 'erin'"));
    User erinAgain = account("erin");
    attempts(3, false, "10.0.0.8", &erinAgain);
    ASSERT_FALSE(db().exec("DELETE FROM users WHERE login = 'erin'"));
    auto ambiguous = admin({"unlock", "erin"});
    EXPECT_EQ(ambiguous.Status, 1);
    EXPECT_EQ(ambiguous.Err, "qiro-admin: the log names several removed accounts \"erin\" (ids 5, "
                             "6): name one with --id\n");
    // With --all the accounts are told apart by id, so the shared login is no obstacle. Only the
    // list before the first "unlocked" line is compared.
    auto all = admin({"unlock", "--all", "--yes"});
    EXPECT_EQ(all.Out.substr(0, all.Out.find("unlocked")),
              "locked accounts:\n  erin (id 5, no users row)\n  erin (id 6, no users row)\n");
}

TEST_F(Reopen, UnbanAppendsOneSuccessWithoutAccountForThatAddressOnly) {
    attempts(10, false, "10.0.0.8", nullptr, "x");
    auto r = admin({"unban", "10.0.0.9"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "unbanned 10.0.0.9: appended a success row; its 10 failed attempts since its "
                     "latest success no longer count\n");
    EXPECT_FALSE(banned("10.0.0.9"));
    EXPECT_TRUE(banned("10.0.0.8"));
    EXPECT_EQ(number("SELECT COUNT(1) FROM login_log"), 28);
    EXPECT_EQ(number("SELECT COUNT(1) FROM login_log WHERE id = 28 AND ip = '10.0.0.9' AND "
                     "succeeded = 1 AND user_id IS NULL"),
              1);
    EXPECT_TRUE(locked(alice_));
    EXPECT_EQ(currentPages(), pages_);

    auto open = admin({"unban", "10.0.0.1"});
    EXPECT_EQ(open.Out,
              "10.0.0.1 has no failed attempts since its latest success: nothing changed\n");
    EXPECT_EQ(number("SELECT COUNT(1) FROM login_log"), 28);
}

TEST_F(Reopen, AllVariantsNeedConfirmationAndReopenEveryEntryAtOnce) {
    attempts(10, false, "10.0.0.8", nullptr, "x");
    attempts(3, false, "10.0.0.5", &bob_);
    for (const char *command : {"unban", "unlock"}) {
        // The "y" arrives on a standard input that is no terminal, so it does not count as
        // consent; the row counts below show that nothing was written.
        auto r = admin({command, "--all"}, "y\n");
        EXPECT_EQ(r.Status, 2) << command;
        EXPECT_EQ(r.Err, "qiro-admin: standard input is not a terminal: confirm with --yes\n");
    }
    // 17 + 10 + 3 rows; those without an account are mallory's 8 and the 10 from 10.0.0.8.
    EXPECT_EQ(number("SELECT COUNT(1) FROM login_log"), 30);
    EXPECT_EQ(number("SELECT COUNT(1) FROM login_log WHERE user_id IS NULL"), 18);

    auto unbanned = admin({"unban", "--all", "--yes"});
    ASSERT_EQ(unbanned.Status, 0) << unbanned.Err;
    EXPECT_EQ(unbanned.Out, "banned addresses:\n  10.0.0.8\n  10.0.0.9\n"
                            "unbanned 10.0.0.8: appended a success row; its 10 failed attempts "
                            "since its latest success no longer count\n"
                            "unbanned 10.0.0.9: appended a success row; its 10 failed attempts "
                            "since its latest success no longer count\n");
    auto unlocked = admin({"unlock", "--all", "--yes"});
    ASSERT_EQ(unlocked.Status, 0) << unlocked.Err;
    EXPECT_EQ(unlocked.Out,
              "locked accounts:\n  alice (id 1)\n  bob (id 2)\n"
              "unlocked \"alice\" (id 1): detached 4 failed attempts from the account\n"
              "unlocked \"bob\" (id 2): detached 4 failed attempts from the account\n");
    EXPECT_FALSE(banned("10.0.0.8") || banned("10.0.0.9") || locked(alice_) || locked(bob_));
    EXPECT_EQ(currentPages(), pages_);
    // An empty list is reported before any confirmation is required, so this succeeds without
    // --yes or a terminal.
    EXPECT_EQ(admin({"unlock", "--all"}).Out, "no account is locked: nothing changed\n");
}

// On a terminal, --all lists what it would re-open and asks, counting it in words that
// fit one entry or several; answered "n", nothing changes.
TEST_F(Reopen, TheQuestionOfAllCountsTheEntriesItListed) {
    // Runs the binary on its own terminal, answers "n" and returns the question alone. The
    // environment strings are built before the fork and must outlive the exec, because putenv
    // keeps the pointer instead of copying.
    auto ask = [&](const std::vector<std::string> &args) {
        std::vector<std::string> vars;
        for (const auto &[k, v] : qiro::testing::adminDbEnv(database_->config()))
            vars.push_back(k + "=" + v.value_or(""));
        int master = -1;
        pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        EXPECT_GE(pid, 0);
        if (pid == 0) {
            for (auto &kv : vars)
                ::putenv(kv.data());
            std::vector<char *> argv{const_cast<char *>(QIRO_ADMIN_BINARY)};
            for (const auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(QIRO_ADMIN_BINARY, argv.data());
            ::_exit(127);
        }
        std::string seen;
        char buf[256];
        // Stops at the prompt, since the child then waits for an answer and a further read would
        // block. A read that ends or fails, as when the child exits early, also leaves the loop.
        while (seen.find("[y/N] ") == std::string::npos) {
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(::write(master, "n\n", 2), 2);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(master);
        // Drops the listing printed before the question. Without any newline, rfind gives npos,
        // npos + 1 wraps to 0 and the whole text is returned.
        return seen.substr(seen.rfind('\n') + 1);
    };
    EXPECT_EQ(ask({"unban", "--all"}), "Unban this address? [y/N] ");
    EXPECT_EQ(ask({"unlock", "--all"}), "Unlock this account? [y/N] ");
    // A second banned address, and three more failures that bring bob to four and lock him. The
    // counts of 2 below also show that the earlier "n" answers left the first entries in place.
    attempts(10, false, "10.0.0.8", nullptr, "mallory");
    attempts(3, false, "10.0.0.7", &bob_);
    EXPECT_EQ(ask({"unban", "--all"}), "Unban these 2 addresses? [y/N] ");
    EXPECT_EQ(ask({"unlock", "--all"}), "Unlock these 2 accounts? [y/N] ");
    EXPECT_TRUE(banned("10.0.0.9"));
    EXPECT_TRUE(locked(alice_));
}

} // namespace
