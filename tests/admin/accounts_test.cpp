/*
 * Exercises the account commands of the admin tool: add, passwd and list. Most tests run a command
 * through admin() with its standard input as text, then compare status, output and error text
 * exactly and look into the database for what was stored. The last test starts the real binary on
 * a pseudo-terminal instead, since the hidden password prompt needs a terminal.
 */
#include "admin/accounts.hpp"

#include "admin_fixture.hpp"

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using qiro::testing::AdminTest;

struct Credentials {
    std::string Hash, Salt;
};

class Accounts : public AdminTest {
  protected:
    // Reads the row back through the service's own lookup. A failed lookup is recorded but does
    // not stop the test; the caller then goes on to compare what the untouched User holds.
    Credentials stored(const std::string &login) {
        qiro::login::User u;
        EXPECT_FALSE(qiro::login_db::findUserByLogin(db(), login, u));
        return {u.PasswordHash, u.Salt};
    }
};

TEST_F(Accounts, AddStoresTheServiceHashOfTheGivenPasswordWithARandomHexSalt) {
    auto r = admin({"user", "add", "alice", "--password-stdin"}, "s3cret pass\n");
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "added the account \"alice\"\n");
    EXPECT_EQ(r.Err, "");
    Credentials c = stored("alice");
    // 32 lower-case hex digits, which is 16 bytes of salt.
    EXPECT_EQ(c.Salt.size(), 32u);
    EXPECT_EQ(c.Salt.find_first_not_of("0123456789abcdef"), std::string::npos) << c.Salt;
    EXPECT_EQ(c.Hash, qiro::login::calcPassHash("s3cret pass", c.Salt));

    // A CRLF line end is stripped as a whole: the hash must match the password without "\r". The
    // same password under another account must also get a different salt.
    ASSERT_EQ(admin({"user", "add", "bob", "--password-stdin"}, "s3cret pass\r\n").Status, 0);
    Credentials b = stored("bob");
    EXPECT_NE(b.Salt, c.Salt);
    EXPECT_EQ(b.Hash, qiro::login::calcPassHash("s3cret pass", b.Salt));
}

TEST_F(Accounts, AddRefusesALoginTheServiceWouldAlreadyFind) {
    account("alice");
    // The database compares logins without regard to letter case, as the login does.
    for (const char *login : {"alice", "ALICE"}) {
        auto r = admin({"user", "add", login, "--password-stdin"}, "pw\n");
        EXPECT_EQ(r.Status, 1) << login;
        // Both spellings must report the login as stored, "alice", not as typed.
        EXPECT_EQ(r.Err, "qiro-admin: an account with the login \"alice\" exists already (id 1): "
                         "nothing changed\n");
        EXPECT_EQ(r.Out, "");
    }
    EXPECT_EQ(number("SELECT COUNT(1) FROM users"), 1);
}

TEST_F(Accounts, BadPasswordsAndLoginsWriteNothing) {
    // Each case is a command line, its standard input and the error expected after the
    // "qiro-admin: " prefix. The byte 0xff never occurs in valid UTF-8, which makes it a login
    // that must be refused.
    struct Case {
        std::vector<std::string> Args;
        std::string Input;
        std::string Err;
    } cases[] = {
        {{"user", "add", "carol", "--password-stdin"}, "", "no password on standard input"},
        {{"user", "add", "carol", "--password-stdin"}, "\n", "the password is empty"},
        // Standard input is a file here, so no password can be typed.
        {{"user", "add", "carol"},
         "pw\n",
         "standard input is not a terminal: give the password on standard input with "
         "--password-stdin"},
        {{"user", "add", "", "--password-stdin"}, "pw\n", "the login must be non-empty UTF-8 text"},
        {{"user", "add", "\xff", "--password-stdin"},
         "pw\n",
         "the login must be non-empty UTF-8 text"},
        {{"user", "add", std::string(256, 'x'), "--password-stdin"},
         "pw\n",
         "the login is longer than 255 characters"},
    };
    for (const Case &c : cases) {
        auto r = admin(c.Args, c.Input);
        // Unusable input ends with status 2, while a login that is taken or unknown gives 1 in the
        // other tests.
        EXPECT_EQ(r.Status, 2) << c.Err;
        EXPECT_EQ(r.Err, "qiro-admin: " + c.Err + "\n");
    }
    // Counted once after all the cases, so a row written by any of them shows up here.
    EXPECT_EQ(number("SELECT COUNT(1) FROM users"), 0);
    // 255 characters of four bytes each still fit the column.
    std::string longest;
    // The limit counts characters, not bytes: this login is 255 characters but 1020 bytes long.
    for (int i = 0; i < 255; ++i)
        longest += "\xf0\x9f\x98\x80";
    EXPECT_EQ(admin({"user", "add", longest, "--password-stdin"}, "pw\n").Status, 0);
    // Looking the account up by the full login also shows that it was not cut on the way in.
    EXPECT_EQ(stored(longest).Hash.size(), 64u);
}

TEST_F(Accounts, PasswdReplacesSaltAndHashOfThatAccountOnly) {
    account("alice", "old");
    account("bob", "old");
    // Both rows are read before the command, as the old salt and hash cannot be recovered
    // afterwards.
    Credentials before = stored("alice");
    Credentials bob = stored("bob");
    // Typed as "Alice" to show that passwd finds the account without regard to case; the message
    // below names the stored login.
    auto r = admin({"user", "passwd", "Alice", "--password-stdin"}, "new one\n");
    ASSERT_EQ(r.Status, 0) << r.Err;
    EXPECT_EQ(r.Out, "changed the password of \"alice\"\n");
    Credentials after = stored("alice");
    EXPECT_NE(after.Salt, before.Salt);
    EXPECT_EQ(after.Hash, qiro::login::calcPassHash("new one", after.Salt));
    // Bob started with the same old password, so an update that reached more than the one account
    // would show here.
    EXPECT_EQ(stored("bob").Hash, bob.Hash);

    auto missing = admin({"user", "passwd", "nobody", "--password-stdin"}, "x\n");
    EXPECT_EQ(missing.Status, 1);
    EXPECT_EQ(missing.Err, "qiro-admin: no account with the login \"nobody\"\n");
}

TEST_F(Accounts, ListShowsIdsAndLoginsButNoSecrets) {
    account("alice");
    // The login holds a raw escape character, which list has to print as the four visible
    // characters \x1b so that it cannot control the operator's terminal.
    account("a\x1b[2Jb");
    auto r = admin({"user", "list"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    // The whole output is compared, so a hash or salt in any column would fail the test.
    EXPECT_EQ(r.Out, "ID  LOGIN\n"
                     "1   alice\n"
                     "2   a\\x1b[2Jb\n");
}

// An operator who presses Ctrl-C (or whose session ends) at the hidden password prompt
// must get the terminal back with echo on: the tool restores it before the signal ends it.
TEST_F(Accounts, ASignalAtThePasswordPromptLeavesTheTerminalEchoing) {
    auto env = qiro::testing::adminDbEnv(database_->config());
    // Built before the fork. putenv keeps the pointer it is given instead of copying, so these
    // strings have to live until execl; the child uses its own copy of them.
    std::vector<std::string> vars;
    for (const auto &[k, v] : env)
        vars.push_back(k + "=" + v.value_or(""));
    for (int sig : {SIGINT, SIGHUP}) {
        int master = -1;
        // The child gets the new pseudo-terminal as its controlling terminal and standard streams,
        // and the test holds the master end.
        pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        // execl returns only when it fails; _exit then ends the child at once, so it does not run
        // on into the rest of the test.
        if (pid == 0) {
            for (auto &kv : vars)
                ::putenv(kv.data());
            ::execl(QIRO_ADMIN_BINARY, QIRO_ADMIN_BINARY, "user", "add", "dora", nullptr);
            ::_exit(127);
        }
        // The prompt comes after echo is off, so wait for it before the signal.
        std::string seen;
        char buf[256];
        // The prompt may arrive in several reads, so the text is collected until the whole of it
        // is there. If the tool ends early, read stops giving bytes and the assertion reports what
        // was seen.
        while (seen.find("New password for \"dora\": ") == std::string::npos) {
            ssize_t n = ::read(master, buf, sizeof buf);
            ASSERT_GT(n, 0) << "no prompt; saw: " << seen;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        // On Linux the master end reports the settings of the terminal the child uses, so echo can
        // be checked from here.
        termios during{};
        ASSERT_EQ(::tcgetattr(master, &during), 0);
        EXPECT_EQ(during.c_lflag & ECHO, 0u) << "the password would be echoed";
        ::kill(pid, sig);
        int status = 0;
        // Waiting for the end first makes sure that the settings read below are the ones the tool
        // left behind.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // ThreadSanitizer defers signals and does not carry out a default action raised
        // again from a handler; in that build the tool ends through the interrupted read.
#ifndef __SANITIZE_THREAD__
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
#endif
        termios after{};
        ASSERT_EQ(::tcgetattr(master, &after), 0);
        EXPECT_NE(after.c_lflag & ECHO, 0u) << "signal " << sig << " left echo off";
        ::close(master);
    }
    // The lookup has to fail here: neither signal may leave a half-made account.
    qiro::login::User u;
    EXPECT_TRUE(qiro::login_db::findUserByLogin(db(), "dora", u)) << "an interrupted add stored an account";
}

} // namespace
