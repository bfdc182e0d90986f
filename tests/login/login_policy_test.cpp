#include "login/login_policy.hpp"

#include "login/password_hash.hpp"
#include "support/fake_attempt_log.hpp"
#include "support/login_scenarios.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace qiro;
using namespace qiro::login;

namespace {

std::vector<User> accounts() {
    std::vector<User> out;
    std::int64_t id = 1;
    for (const auto &a : qiro::testing::scenarioAccounts())
    {
        User u;
        u.ID = id++;
        u.Login = a.Login;
        u.PasswordHash = calcPassHash(a.Password, a.Salt);
        u.Salt = a.Salt;
        out.push_back(u);
    }
    return out;
}

// The rules' scenarios over the log held in memory: the same table runs over MariaDB in
// tests/login_db, so the fake is held to the real store's answers.
TEST(LoginPolicy, ScenariosOverTheLogInMemory) {
    for (const auto &sc : qiro::testing::loginScenarios()) {
        SCOPED_TRACE(sc.Name);
        qiro::testing::FakeAttemptLog log(accounts());
        qiro::testing::runScenario(log, sc);
        EXPECT_EQ(log.attemptsRecorded(), sc.Steps.size()) << "one row per attempt";
    }
}

// A failed decision refuses the attempt with the store's failure, whatever the password.
TEST(LoginPolicy, AFailedDecisionRefusesWithTheStoresFailure) {
    qiro::testing::FakeAttemptLog log(accounts());
    LoginPolicy policy(log, Thresholds{});
    log.reset(2); // the lookup answers, the decision fails
    LoginResult r = policy.attemptLogin(
        qiro::testing::scenarioAttempt({"alice", "alice-pw", "", {}}, std::chrono::system_clock::now()));
    EXPECT_FALSE(r.Account);
    EXPECT_TRUE(r.Err == store::Errc::BrokenConnection) << r.Err.message();
    EXPECT_EQ(r.Message, "fake log: planned failure");
}

} // namespace
