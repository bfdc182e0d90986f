#pragma once

// The scenarios of the login rules: accounts, thresholds and attempts, each with the
// outcome the rules give it. One table, run over the log in memory (a unit test), over
// MariaDB (a database test) and through POST /login's endpoint, so that the fake and the
// real store are held to the same answers.

#include "login/login_policy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace qiro::testing {

/// An account of the scenarios, with its password in the clear.
struct ScenarioAccount {
    const char *Login;
    const char *Password;
    const char *Salt;
};

/// The accounts, with ids from 1 in this order.
inline const std::vector<ScenarioAccount> &scenarioAccounts() {
    static const std::vector<ScenarioAccount> all = {
        {"alice", "alice-pw", "s1"}, {"bob", "bob-pw", ""}, {"carol", "carol-pw", "x:y"}};
    return all;
}

/// The address of an attempt that has no X-Forwarded-For: its peer, as host:port.
inline constexpr const char *ScenarioPeer = "192.0.2.7:51712";

/// Expected outcome of one attempt: success, or one of the failure kinds.
inline const std::error_code OK{};

/// One attempt: its login, password and X-Forwarded-For (empty: none, the peer counts).
struct Step {
    std::string Login, Password, ForwardedFor;
    std::error_code Expected;
};

struct Scenario {
    const char *Name;
    std::int64_t LockThreshold, BanThreshold;
    std::vector<Step> Steps;
};

/// Built on first use: the failure kinds are defined in another unit.
inline const std::vector<Scenario> &loginScenarios() {
    static const std::vector<Scenario> all = {
        {"lock on the fourth attempt, even with the right password",
         3,
         10,
         {{"alice", "x", "", login::ErrWrongPassword},
          {"alice", "x", "", login::ErrWrongPassword},
          {"alice", "x", "", login::ErrWrongPassword},
          {"alice", "alice-pw", "", login::ErrLockedUser}}},
        {"a success restarts the count",
         3,
         10,
         {{"alice", "x", "", login::ErrWrongPassword},
          {"alice", "x", "", login::ErrWrongPassword},
          {"alice", "alice-pw", "", OK},
          {"alice", "x", "", login::ErrWrongPassword},
          {"alice", "x", "", login::ErrWrongPassword},
          {"alice", "x", "", login::ErrWrongPassword},
          {"alice", "alice-pw", "", login::ErrLockedUser}}},
        {"ten failures over several names ban the address",
         3,
         10,
         {{"nobody1", "x", "10.0.0.1", login::ErrUserNotFound},
          {"nobody2", "x", "10.0.0.1", login::ErrUserNotFound},
          {"bob", "x", "10.0.0.1", login::ErrWrongPassword},
          {"bob", "x", "10.0.0.1", login::ErrWrongPassword},
          {"carol", "x", "10.0.0.1", login::ErrWrongPassword},
          {"carol", "x", "10.0.0.1", login::ErrWrongPassword},
          {"", "", "10.0.0.1", login::ErrUserNotFound},
          {"nobody3", "x", "10.0.0.1", login::ErrUserNotFound},
          {"nobody4", "x", "10.0.0.1", login::ErrUserNotFound},
          {"nobody5", "x", "10.0.0.1", login::ErrUserNotFound},
          {"alice", "alice-pw", "10.0.0.1", login::ErrBannedIP},
          // Another address is open, and its success does not re-open the banned one.
          {"alice", "alice-pw", "10.0.0.2", OK},
          {"alice", "alice-pw", "10.0.0.1", login::ErrBannedIP},
          {"nobody6", "x", "10.0.0.2", login::ErrUserNotFound}}},
        {"banned and locked at once reports the ban",
         3,
         3,
         {{"alice", "x", "", login::ErrWrongPassword},
          {"alice", "x", "", login::ErrWrongPassword},
          {"alice", "x", "", login::ErrWrongPassword},
          {"alice", "alice-pw", "", login::ErrBannedIP}}},
        {"a forwarded-for list is one address",
         3,
         2,
         {{"nobody", "x", "10.0.0.1, 10.0.0.2", login::ErrUserNotFound},
          {"nobody", "x", "10.0.0.1", login::ErrUserNotFound},
          {"nobody", "x", "10.0.0.1, 10.0.0.2", login::ErrUserNotFound},
          {"nobody", "x", "10.0.0.1, 10.0.0.2", login::ErrBannedIP}}},
        {"ban threshold zero refuses every address at once",
         3,
         0,
         {{"alice", "alice-pw", "", login::ErrBannedIP}, {"nobody", "x", "", login::ErrBannedIP}}},
        {"lock threshold zero refuses every account, unknown names are not found",
         0,
         10,
         {{"alice", "alice-pw", "", login::ErrLockedUser}, {"nobody", "x", "", login::ErrUserNotFound}}},
        {"negative thresholds act like zero", -1, 100, {{"bob", "bob-pw", "", login::ErrLockedUser}}},
        {"salts are used as stored, colons included",
         3,
         10,
         {{"carol", "carol-pw", "", OK}, {"carol", "carol-pw:x", "", login::ErrWrongPassword}}},
    };
    return all;
}


/// The attempt of \p step as the login endpoint makes it, at \p at.
inline login::LoginAttempt scenarioAttempt(const Step &step, store::Time at) {
    login::LoginAttempt attempt;
    attempt.Login = step.Login;
    attempt.Password = step.Password;
    attempt.Address = step.ForwardedFor.empty() ? ScenarioPeer : step.ForwardedFor;
    attempt.At = at;
    return attempt;
}

/// Runs \p sc's steps through a LoginPolicy over \p log with the scenario's thresholds,
/// expecting each step's outcome; the log must hold scenarioAccounts() and no rows.
inline void runScenario(login::AttemptLog &log, const Scenario &sc) {
    login::Thresholds limits;
    limits.UserLock = sc.LockThreshold;
    limits.IPBan = sc.BanThreshold;
    login::LoginPolicy policy(log, limits);
    int i = 0;
    for (const auto &step : sc.Steps) {
        SCOPED_TRACE("step " + std::to_string(i++));
        login::LoginResult r =
            policy.attemptLogin(scenarioAttempt(step, std::chrono::system_clock::now()));
        EXPECT_EQ(r.Err, step.Expected) << r.Err.message();
        EXPECT_EQ(r.Account.has_value(), !step.Expected);
        if (r.Account) {
            EXPECT_EQ(r.Account->Login, step.Login);
        }
    }
}

} // namespace qiro::testing
