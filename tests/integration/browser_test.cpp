// The login flow in a real headless Chromium, with the browser's own cookie handling:
// the server and a database of its own are started here, the browser script drives them.

#include "app/password_hash.hpp"
#include "integration/server_fixture.hpp"
#include "store/private_server.hpp"
#include "support/test_db.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Browser, LoginFlowInChromium) {
    qiro::testing::SharedServerEnvironment mariadb;
    mariadb.SetUp();
    qiro::testing::TestDatabase database;
    const qiro::store::Config &c = database.config();
    {
        qiro::store::Db db(c);
        ASSERT_FALSE(db.exec("INSERT INTO users (login, password_hash, salt) VALUES ('alice', ?, "
                             "'browser-salt')",
                             {std::string_view(
                                 qiro::app::calcPassHash("alice-password", "browser-salt"))}));
    }
    qiro::testing::ServerProcess::Options o;
    o.Env = {{"QIRO_DB_HOST", c.Host},     {"QIRO_DB_PORT", c.Port},
             {"QIRO_DB_USER", c.User},     {"QIRO_DB_PASSWORD", c.Password},
             {"QIRO_DB_NAME", c.Database}, {"QIRO_ENV", "production"}};
    qiro::testing::ServerProcess server(o);
    ASSERT_TRUE(server.waitReady()) << server.err();

    std::string script = std::string(QIRO_SOURCE_DIR) + "/tests/browser/run.sh";
    std::string command = "QIRO_E2E_BASE_URL=http://127.0.0.1:8080 QIRO_E2E_LOGIN=alice "
                          "QIRO_E2E_PASSWORD=alice-password '" +
                          script + "' 2>&1";
    std::string output;
    int status = qiro::testing::runCommand(command, &output);
    EXPECT_EQ(status, 0) << output << "\nserver log:\n" << server.out() << server.err();
    mariadb.TearDown();
}

} // namespace
