#pragma once

// A fresh database per test, the service's store handle on it for checks, and the tool
// run as a child process against it.

#include "login_db/mariadb_attempt_log.hpp"
#include "login/password_hash.hpp"
#include "store/private_server.hpp"
#include "support/admin_process.hpp"
#include "support/test_db.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace qiro::login;
using namespace qiro::login_db;

namespace qiro::testing {

class AdminTest : public SharedServerSuite {
  protected:
    void SetUp() override {
        database_ = std::make_unique<TestDatabase>();
        store_ = std::make_unique<store::Db>(database_->config());
    }
    void TearDown() override { store_.reset(); }

    /// The service's store handle on this test's database.
    store::Db &db() { return *store_; }

    /// Runs qiro-admin on this test's database with the default thresholds and every
    /// option of the rules off, but for the settings in settings_.
    AdminRun admin(const std::vector<std::string> &args, const std::string &input = "") {
        auto env = adminDbEnv(database_->config());
        for (const char *name : {"QIRO_USER_LOCK_THRESHOLD", "QIRO_IP_BAN_THRESHOLD",
                                 "QIRO_BAN_COOLOFF", "QIRO_LOCK_COOLOFF", "QIRO_TRUSTED_DEVICES",
                                 "QIRO_BAN_IPV6_PREFIX", "QIRO_TRUSTED_ADDRESSES"})
            env.emplace_back(name, std::nullopt);
        env.insert(env.end(), settings_.begin(), settings_.end());
        return runAdmin(args, env, input);
    }

    /// Adds an account with \p password; returns it as the service reads it.
    login::User account(const std::string &login, const std::string &password = "pw") {
        std::string salt = "salt-" + login;
        EXPECT_FALSE(db().exec(
            "INSERT INTO users (login, password_hash, salt) VALUES (?, ?, ?)",
            {std::string_view(login), std::string_view(login::calcPassHash(password, salt)),
             std::string_view(salt)}));
        login::User u;
        EXPECT_FALSE(login_db::findUserByLogin(db(), login, u));
        return u;
    }

    /// Records \p n attempts as the service does; \p user null for an unknown login.
    void attempts(int n, bool succeeded, const std::string &ip, const login::User *user,
                  const std::string &typed = "") {
        std::string login = typed.empty() && user ? user->Login : typed;
        for (int i = 0; i < n; ++i)
            ASSERT_FALSE(login_db::createLoginLog(db(), succeeded, ip, login, user));
    }

    /// The single integer \p sql gives.
    std::int64_t number(std::string_view sql) {
        std::int64_t v = -1;
        EXPECT_FALSE(db().queryRow(sql, {}, {&v})) << sql;
        return v;
    }

    bool banned(const std::string &ip) { return login_db::isBannedIP(db(), limits_, ip).first; }
    bool locked(const login::User &u) { return login_db::isLockedUser(db(), limits_, &u).first; }

    /// The previous login the user page shows, as text ("none" without one).
    std::string previousLogin(login::User u) {
        login_db::MariaDbAttemptLog log(db());
        if (log.findLastLogin(u.ID, u.LastLogin) || !u.LastLogin)
            return "none";
        const login::LoginRecord *last = &*u.LastLogin;
        return last->Login + " " + last->IP + " " + store::formatTime(last->CreatedAt);
    }

    std::unique_ptr<TestDatabase> database_;
    std::unique_ptr<store::Db> store_;
    /// The thresholds the tool runs with (the defaults).
    login::Thresholds limits_;
    /// Settings admin() gives the tool beside the database's.
    std::vector<std::pair<std::string, std::optional<std::string>>> settings_;
};

} // namespace qiro::testing
