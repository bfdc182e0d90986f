#pragma once

// A throw-away database with the schema loaded, on the private MariaDB that the test
// script starts. Each instance has its own name, so tests may run in parallel.

#include "store/script.hpp"
#include "store/store.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qiro::testing {

inline std::string envOr(const char *a, const char *b, const char *def) {
    if (const char *v = std::getenv(a); v && *v)
        return v;
    if (const char *v = std::getenv(b); v && *v)
        return v;
    return def;
}

/// The QIRO_DB_* settings of a server process that uses \p c, in production mode, then
/// \p more; in the form of ServerOptions::Env.
inline std::vector<std::pair<std::string, std::optional<std::string>>>
serverEnv(const store::Config &c,
          std::vector<std::pair<std::string, std::optional<std::string>>> more = {}) {
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {
        {"QIRO_DB_HOST", c.Host},         {"QIRO_DB_PORT", c.Port},     {"QIRO_DB_USER", c.User},
        {"QIRO_DB_PASSWORD", c.Password}, {"QIRO_DB_NAME", c.Database}, {"QIRO_ENV", "production"}};
    env.insert(env.end(), more.begin(), more.end());
    return env;
}

/// Connection settings of the private test server, without a database selected.
inline store::Config serverConfig() {
    store::Config c;
    c.Host = envOr("QIRO_TEST_DB_HOST", "QIRO_DB_HOST", "127.0.0.1");
    c.Port = envOr("QIRO_TEST_DB_PORT", "QIRO_DB_PORT", "3306");
    c.User = envOr("QIRO_TEST_DB_USER", "QIRO_DB_USER", "root");
    c.Password = envOr("QIRO_TEST_DB_PASSWORD", "QIRO_DB_PASSWORD", "");
    c.Database = "";
    return c;
}

/// The statements of db/schema.sql, as the mariadb client splits them.
inline std::vector<std::string> schemaStatements() {
    std::ifstream in(std::string(QIRO_SOURCE_DIR) + "/db/schema.sql");
    if (!in)
        throw std::runtime_error("cannot read db/schema.sql");
    std::stringstream text;
    text << in.rdbuf();
    return store::splitScript(text.str());
}

class TestDatabase {
  public:
    TestDatabase() {
        std::random_device rd;
        name_ = "qiro_test_" + std::to_string(rd()) + std::to_string(rd() % 10000);
        admin_ = std::make_unique<store::Db>(serverConfig());
        if (auto err = admin_->exec("CREATE DATABASE " + name_))
            throw std::runtime_error("cannot create test database: " + err.Message);
        config_ = serverConfig();
        config_.Database = name_;
        auto db = std::make_unique<store::Db>(config_);
        for (const auto &stmt : schemaStatements())
            if (auto err = db->exec(stmt))
                throw std::runtime_error("schema: " + err.Message);
    }
    ~TestDatabase() { admin_->exec("DROP DATABASE IF EXISTS " + name_); }
    TestDatabase(const TestDatabase &) = delete;
    TestDatabase &operator=(const TestDatabase &) = delete;

    const store::Config &config() const { return config_; }
    const std::string &name() const { return name_; }

  private:
    std::string name_;
    store::Config config_;
    std::unique_ptr<store::Db> admin_;
};

} // namespace qiro::testing
