/*
 * Runs the qiro-admin tool as a child process and checks its exit status, standard output and
 * standard error, mostly by exact text. The plain tests pass arguments and a few settings and need
 * no database of their own. The Commands tests get a fresh database from their fixture, write
 * login attempts into it through the service's own functions, then compare what the tool prints
 * with those rows. Status 0 means success, 2 bad usage, a bad setting or an unreachable database,
 * and 1 a login that is not found. The last test calls the time formatter directly in this
 * process, under several time zones.
 */
#include "admin/cli.hpp"

#include "admin_fixture.hpp"
#include "support/programs.hpp"

#include <cstdlib>
#include <ctime>

namespace {

using qiro::testing::AdminTest;
using qiro::testing::runAdmin;

TEST(Cli, BadInputGivesOneLineOnStandardErrorAndStatusTwo) {
    // Err is the message without the "qiro-admin: " prefix and the final newline, which the loop
    // below adds to every case.
    struct Case {
        std::vector<std::string> Args;
        std::string Err;
    } cases[] = {
        {{"frobnicate"}, "unknown command frobnicate (qiro-admin --help lists the commands)"},
        {{"user"}, "user: missing subcommand (add, list or passwd)"},
        {{"user", "delete", "x"}, "user: unknown subcommand delete"},
        {{"user", "add"}, "user add: missing LOGIN"},
        {{"user", "add", "a", "b"}, "user add: unexpected argument b"},
        {{"user", "list", "--all"}, "user list: unknown option --all"},
        {{"status"}, "status: missing ADDRESS (or --login LOGIN)"},
        {{"status", "--login"}, "status: --login needs a value"},
        {{"unban"}, "unban: missing ADDRESS (or --all)"},
        {{"unlock", "--all", "bob"}, "unlock: unexpected argument bob"},
        {{"report", "--json"}, "report: unknown option --json"},
        {{"unban", "--hex", "2d2"},
         "unban: --hex needs hexadecimal digits, two a byte, not \"2d2\""},
        {{"status", "--hex", "--login", "zz"},
         "status: --hex needs hexadecimal digits, two a byte, not \"zz\""},
        {{"unban", "--all", "--hex"}, "unban: --all and --hex do not go together"},
        {{"unlock", "--id", "1", "--all"}, "unlock: --all and --id do not go together"},
        {{"unlock", "--id", "x"}, "unlock: --id needs an account id (decimal digits), not \"x\""},
        {{"unlock", "--id", "0"}, "unlock: --id needs an account id (decimal digits), not \"0\""},
        {{"unlock", "--id", "1", "bob"}, "unlock: unexpected argument bob"},
        {{"unban", "--id", "1"}, "unban: unknown option --id"},
        {{"unban", "--", "a", "b"}, "unban: unexpected argument b"},
        {{"devices"}, "devices: missing LOGIN (or --id ID)"},
        {{"devices", "alice", "bob"}, "devices: unexpected argument bob"},
        {{"devices", "--all", "alice"}, "devices: unknown option --all"},
        {{"devices", "--id", "0"}, "devices: --id needs an account id (decimal digits), not \"0\""},
        {{"revoke-device", "alice"}, "revoke-device: missing DEVICE (or --all)"},
        {{"revoke-device", "--id", "1"}, "revoke-device: missing DEVICE (or --all)"},
        {{"revoke-device", "alice", "--all", "00"}, "revoke-device: unexpected argument 00"},
        {{"revoke-device", "alice", "0123"},
         "revoke-device: DEVICE needs 32 hexadecimal digits, not \"0123\""},
        {{"revoke-device", "alice", std::string(31, '0') + "g"},
         "revoke-device: DEVICE needs 32 hexadecimal digits, not \"" + std::string(31, '0') +
             "g\""},
        {{"revoke-device", "--id", "1", "--hex", "--all"},
         "revoke-device: --id and --hex do not go together"},
        {{"prune"}, "prune: missing --keep-days N"},
        {{"prune", "--keep-days", "-1"},
         "prune: --keep-days needs a whole number of days from 0 to 100000, not \"-1\""},
        {{"prune", "--keep-days", "7", "--batch-size", "0"},
         "prune: --batch-size needs a whole number from 1 to 1000000, not \"0\""},
    };
    for (const Case &c : cases) {
        auto r = runAdmin(c.Args, {});
        EXPECT_EQ(r.Status, 2) << c.Err;
        // Comparing the whole stream, not just searching it, proves that the message is the only
        // line: a usage text or a second error after it would fail the case.
        EXPECT_EQ(r.Err, "qiro-admin: " + c.Err + "\n");
        EXPECT_EQ(r.Out, "");
    }
}

TEST(Cli, UsageGoesToStandardErrorWithoutArgumentsAndToStandardOutputOnHelp) {
    auto bare = runAdmin({}, {});
    EXPECT_EQ(bare.Status, 2);
    // Both streams are compared with the constant compiled into this test, so the bare call and
    // --help must print identical text and differ only in stream and status.
    EXPECT_EQ(bare.Err, qiro::admin::Usage);
    EXPECT_EQ(bare.Out, "");
    auto help = runAdmin({"--help"}, {});
    EXPECT_EQ(help.Status, 0);
    EXPECT_EQ(help.Out, qiro::admin::Usage);
    EXPECT_EQ(help.Err, "");
}

// The manual's synopsis is the tool's own usage, so the page cannot drift from --help.
TEST(Cli, HelpIsTheSynopsisOfTheManual) {
    std::string page =
        qiro::testing::readFile(std::string(QIRO_SOURCE_DIR) + "/docs/qiro-admin.md");
    // The newlines on both sides make this match a whole line, so a mention of the words within a
    // paragraph or a deeper heading does not count.
    std::size_t heading = page.find("\n## Synopsis\n");
    ASSERT_NE(heading, std::string::npos) << "docs/qiro-admin.md has no Synopsis section";
    // Only a fence with nothing after its backticks matches. With a language tag on the opening
    // fence, this search would run on to the closing one and compare the wrong text.
    std::size_t open = page.find("```\n", heading);
    ASSERT_NE(open, std::string::npos);
    // Steps over the three backticks and their newline, to the first character of the synopsis.
    open += 4;
    std::size_t close = page.find("\n```\n", open);
    ASSERT_NE(close, std::string::npos);
    auto help = runAdmin({"--help"}, {});
    ASSERT_EQ(help.Status, 0);
    // close is the newline that ends the last synopsis line, and the + 1 keeps it, since the help
    // ends in a newline too. With open at 100 and close at 150, 51 characters are compared.
    EXPECT_EQ(page.substr(open, close + 1 - open), help.Out);
}

TEST(Cli, AnUnreachableDatabaseOrABadThresholdIsOneLineAndStatusTwo) {
    // The test relies on nothing listening on port 1 of the loopback address, so that the
    // connection fails.
    auto down = runAdmin({"report"}, {{"QIRO_DB_HOST", "127.0.0.1"}, {"QIRO_DB_PORT", "1"}});
    EXPECT_EQ(down.Status, 2);
    // rfind with position 0 tests for a prefix only. The reason after it is left open, and the
    // newline count below still holds it to one line.
    EXPECT_EQ(down.Err.rfind("qiro-admin: cannot reach the database: ", 0), 0u) << down.Err;
    EXPECT_EQ(std::count(down.Err.begin(), down.Err.end(), '\n'), 1);
    EXPECT_EQ(down.Out, "");
    auto bad = runAdmin({"report"}, {{"QIRO_IP_BAN_THRESHOLD", "ten"}});
    EXPECT_EQ(bad.Status, 2);
    // The range quoted is that of a signed 64-bit integer.
    EXPECT_EQ(bad.Err, "qiro-admin: QIRO_IP_BAN_THRESHOLD: invalid value \"ten\" (a whole number, "
                       "with an optional + or -, from -9223372036854775808 to "
                       "9223372036854775807)\n");
    // The options of the rules are read as the service reads them.
    auto badOption = runAdmin({"report"}, {{"QIRO_LOCK_COOLOFF", "15x"}});
    EXPECT_EQ(badOption.Status, 2);
    EXPECT_EQ(badOption.Err, "qiro-admin: QIRO_LOCK_COOLOFF: invalid value \"15x\" (a duration: "
                             "0, or a whole number followed by s, m, h or d)\n");
}

using Commands = AdminTest;

TEST_F(Commands, StatusExplainsARefusalWithTheServiceCounts) {
    qiro::login::User alice = account("alice");
    // The success must come first, because the count restarts at the latest success. The three
    // failures after it reach the account threshold of 3 but not the address threshold of 10, so
    // the same rows give a locked account and an open address.
    attempts(1, true, "10.0.0.1", &alice);
    // The typed text differs from the login, but the rows are recorded with alice's account and so
    // count against it.
    attempts(3, false, "10.0.0.1", &alice, "ali\x1b[2Jce");
    auto r = admin({"status", "--login", "alice"});
    ASSERT_EQ(r.Status, 0) << r.Err;
    std::vector<std::string> lines;
    std::istringstream in(r.Out);
    // Keeps each line up to its first double space, so that the checks below need not match what
    // follows it. A line without one is kept whole, as find then gives npos.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(0, line.find("  ")));
    ASSERT_EQ(lines.size(), 11u) << r.Out;
    EXPECT_EQ(lines[0], "account: alice (id 1)");
    EXPECT_EQ(lines[1], "failures since the latest success: 3");
    EXPECT_EQ(lines[2], "threshold: 3");
    EXPECT_EQ(lines[3], "state: locked");
    EXPECT_EQ(lines[4].rfind("latest success: ", 0), 0u);
    EXPECT_EQ(lines[4].substr(lines[4].size() - 14), " from 10.0.0.1");
    EXPECT_EQ(lines[5], "last attempts, newest first:");

    auto byAddress = admin({"status", "10.0.0.1"});
    EXPECT_NE(byAddress.Out.find("failures since the latest success: 3\nthreshold: 10\n"
                                 "state: open\n"),
              std::string::npos)
        << byAddress.Out;
    // Typed logins are client bytes: control bytes reach the terminal escaped.
    EXPECT_NE(byAddress.Out.find("failure  ali\\x1b[2Jce\n"), std::string::npos) << byAddress.Out;
    // No raw escape byte may appear anywhere in the output, not only in the line checked above.
    EXPECT_EQ(byAddress.Out.find('\x1b'), std::string::npos);

    // An address without rows is no error: it has zero failures and is open, and both the latest
    // success and the attempts read "none".
    auto fresh = admin({"status", "192.0.2.1"});
    EXPECT_EQ(fresh.Out, "address: 192.0.2.1\nfailures since the latest success: 0\n"
                         "threshold: 10\nstate: open\nlatest success: none\n"
                         "last attempts, newest first:\nnone\n");
    EXPECT_EQ(admin({"status", "--login", "nobody"}).Status, 1);
}

TEST_F(Commands, ReportTableListsTheSameEntriesAsTheJson) {
    qiro::login::User alice = account("alice");
    attempts(3, false, "10.0.0.1", &alice);
    attempts(10, false, "10.0.0.2", nullptr, "x");
    EXPECT_EQ(admin({"report"}).Out,
              "{\"banned_ips\":[\"10.0.0.2\"],\"locked_users\":[\"alice\"]}\n");
    EXPECT_EQ(admin({"report", "--table"}).Out, "KIND            VALUE\n"
                                                "banned address  10.0.0.2\n"
                                                "locked login    alice\n");
    // A right-to-left override would show "10.0.0.3" reversed after it, and a byte that is
    // not UTF-8 is no character at all: both reach the terminal as \xHH.
    attempts(10, false, std::string("\xe2\x80\xae") + "3.0.0.01", nullptr, "x");
    attempts(10, false, "\xff", nullptr, "x");
    EXPECT_EQ(admin({"report", "--table"}).Out, "KIND            VALUE\n"
                                                "banned address  10.0.0.2\n"
                                                "banned address  \\xe2\\x80\\xae3.0.0.01\n"
                                                "banned address  \\xff\n"
                                                "locked login    alice\n");
}

// Addresses and logins are client bytes: one that looks like an option is an operand after
// "--", and any bytes at all can be named in hexadecimal.
TEST_F(Commands, OperandsAfterTheEndOfOptionsAndInHexadecimal) {
    qiro::login::User alice = account("alice");
    attempts(3, false, "10.0.0.1", &alice);
    attempts(10, false, "--all", nullptr, "x");
    // These are the bytes 2d 68 e2 80 ae, which the --hex call below spells with digits in mixed
    // case.
    attempts(10, false, "-h\xe2\x80\xae", nullptr, "x");
    attempts(10, false, "10.0.0.2", nullptr, "x");
    auto dashed = admin({"unban", "--", "--all"});
    ASSERT_EQ(dashed.Status, 0) << dashed.Err;
    EXPECT_EQ(dashed.Out.rfind("unbanned --all: appended a success row", 0), 0u) << dashed.Out;
    auto hex = admin({"unban", "--hex", "--", "2D68e280ae"});
    ASSERT_EQ(hex.Status, 0) << hex.Err;
    EXPECT_EQ(hex.Out.rfind("unbanned -h\\xe2\\x80\\xae: appended a success row", 0), 0u)
        << hex.Out;
    EXPECT_FALSE(banned("--all") || banned("-h\xe2\x80\xae"));
    EXPECT_TRUE(banned("10.0.0.2"));
    EXPECT_EQ(admin({"status", "--hex", "31302e302e302e32"}).Out.rfind("address: 10.0.0.2\n", 0),
              0u);
    // With --login, the hexadecimal operand is the login instead of an address; 616c696365 is
    // "alice".
    EXPECT_EQ(
        admin({"status", "--hex", "--login", "616c696365"}).Out.rfind("account: alice (id 1)\n", 0),
        0u);
    auto unlocked = admin({"unlock", "--hex", "--", "616c696365"});
    EXPECT_EQ(unlocked.Out,
              "unlocked \"alice\" (id 1): detached 3 failed attempts from the account\n");
}

// The times the tool shows: six digits of fraction whatever the value, and the offset of
// the host's zone, so that a table's times line up and say which clock they read.
TEST(ShownTime, HasSixDigitsOfFractionAndTheZone) {
    using namespace std::chrono;
    const char *before = std::getenv("TZ");
    // The value is copied because setenv below may invalidate the pointer getenv returned. After
    // that, the pointer only tells whether TZ was set at all.
    std::string saved = before ? before : "";
    struct Case {
        const char *Zone;
        std::int64_t Micros;
        const char *Shown;
    };
    // The cases cover a whole second, trailing zeros, a single microsecond, an offset with half an
    // hour and a negative offset. New York is at -0400, not -0500, because daylight saving time is
    // in force on that date.
    for (const Case &c : {Case{"UTC", 1741948927000000, "2025-03-14 10:42:07.000000 +0000"},
                          Case{"UTC", 1741948927118200, "2025-03-14 10:42:07.118200 +0000"},
                          Case{"UTC", 1741948927000001, "2025-03-14 10:42:07.000001 +0000"},
                          Case{"Asia/Kolkata", 1741948927500000, "2025-03-14 16:12:07.500000 +0530"},
                          Case{"America/New_York", 1741948927000000, "2025-03-14 06:42:07.000000 -0400"}}) {
        ::setenv("TZ", c.Zone, 1);
        ::tzset();
        // EXPECT lets the loop go on after a mismatch, so the time zone is still restored below.
        EXPECT_EQ(qiro::admin::shownTime(qiro::store::Time(microseconds(c.Micros))), c.Shown)
            << c.Zone;
    }
    // TZ belongs to the whole process, so later tests would see a leftover zone. An unset TZ must
    // be removed again, not set to an empty string, since the two can select different zones.
    if (before)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

} // namespace
