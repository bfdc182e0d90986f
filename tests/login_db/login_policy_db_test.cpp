#include "login/login_policy.hpp"

#include "login/password_hash.hpp"
#include "login_db/mariadb_attempt_log.hpp"
#include "support/login_scenarios.hpp"
#include "support/test_db.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace qiro;
using namespace qiro::login;

namespace {

// The rules' scenarios over MariaDB, decided by the rule itself (the endpoint's run goes
// through the request): the same table as the unit run over the log in memory.
TEST(LoginPolicyOverMariaDb, Scenarios) {
    qiro::testing::TestDatabase tdb;
    store::Db db(tdb.config());
    std::int64_t id = 1;
    for (const auto &a : qiro::testing::scenarioAccounts())
        ASSERT_FALSE(db.exec("INSERT INTO users (id, login, password_hash, salt) VALUES "
                             "(?, ?, ?, ?)",
                             {id++, std::string_view(a.Login),
                              std::string_view(calcPassHash(a.Password, a.Salt)),
                              std::string_view(a.Salt)}));
    for (const auto &sc : qiro::testing::loginScenarios()) {
        SCOPED_TRACE(sc.Name);
        ASSERT_FALSE(db.exec("DELETE FROM login_log"));
        login_db::MariaDbAttemptLog log(db);
        qiro::testing::runScenario(log, sc);
        std::int64_t rows = 0;
        ASSERT_FALSE(db.queryRow("SELECT COUNT(1) FROM login_log", {}, {&rows}));
        EXPECT_EQ(rows, static_cast<std::int64_t>(sc.Steps.size())) << "one row per attempt";
    }
}

} // namespace
