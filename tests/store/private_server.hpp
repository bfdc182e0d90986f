#pragma once

// A MariaDB server of a test's own, run by scripts/db in its own directory on a free
// port, and the environment that points the shared test database at a server.

#include "store/store.hpp"
#include "support/test_db.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

namespace qiro::testing {

/// Runs \p command through the shell; its exit status and the standard output.
inline int runCommand(const std::string &command, std::string *out = nullptr) {
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) {
        return -1;
    }
    std::array<char, 4096> buf;
    std::string text;
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get())) {
        text.append(buf.data(), n);
    }
    int status = pclose(pipe.release());
    if (out) {
        *out = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// A private server; stopped and its directory removed when the object goes.
class PrivateServer {
  public:
    explicit PrivateServer(std::string extraOptions = "") : extra_(std::move(extraOptions)) {
        dir_ = std::string(QIRO_SOURCE_DIR) + "/var/store-test-" + std::to_string(getpid()) + "-" +
               std::to_string(counter()++);
        std::filesystem::remove_all(dir_);
    }
    ~PrivateServer() {
        stop();
        std::filesystem::remove_all(dir_);
    }
    PrivateServer(const PrivateServer &) = delete;
    PrivateServer &operator=(const PrivateServer &) = delete;

    /// Starts the server (on its previous port after the first start) and reads its
    /// settings; throws when it does not come up.
    void start() {
        std::string port = config_.Port.empty() || !started_ ? "auto" : config_.Port;
        std::string cmd = script() + " start --datadir '" + dir_ + "' --port " + port +
                          " --buffer-pool 32M " + extra_ + " 2>&1";
        std::string out;
        if (runCommand(cmd, &out) != 0) {
            throw std::runtime_error("scripts/db start failed: " + out);
        }
        if (runCommand(script() + " env --datadir '" + dir_ + "'", &out) != 0) {
            throw std::runtime_error("scripts/db env failed: " + out);
        }
        config_ = store::Config{};
        for (std::size_t at = 0; at < out.size();) {
            std::size_t end = out.find('\n', at);
            std::string line = out.substr(at, end - at);
            at = end == std::string::npos ? out.size() : end + 1;
            std::size_t eq = line.find('=');
            std::string key = line.substr(0, eq), value = line.substr(eq + 1);
            if (key == "QIRO_DB_HOST") {
                config_.Host = value;
            } else if (key == "QIRO_DB_PORT") {
                config_.Port = value;
            } else if (key == "QIRO_DB_USER") {
                config_.User = value;
            } else if (key == "QIRO_DB_PASSWORD") {
                config_.Password = value;
            } else if (key == "QIRO_DB_NAME") {
                config_.Database = value;
            }
        }
        started_ = true;
    }

    /// Stops the server and waits until its process is gone.
    void stop() {
        if (started_) {
            runCommand(script() + " stop --datadir '" + dir_ + "' 2>&1");
        }
    }

    const store::Config &config() const { return config_; }

    /// Runs \p sql as the server's administrator (the account of the calling OS user, over
    /// the server's socket); the client's exit status, and its output in \p out.
    int adminSql(const std::string &sql, std::string *out = nullptr) const {
        std::string socket = dir_ + "/mysqld.sock";
        std::ifstream cnf(dir_ + "/my.cnf");
        for (std::string line; std::getline(cnf, line);)
            if (line.rfind("socket=", 0) == 0)
                socket = line.substr(7);
        std::string file = dir_ + "/admin.sql";
        std::ofstream(file) << sql;
        return runCommand("mariadb --no-defaults --protocol=socket --socket='" + socket +
                              "' --user=\"$(id -un)\" < '" + file + "' 2>&1",
                          out);
    }

    /// The server's process id, from its pid file; -1 when there is none.
    pid_t pid() const {
        std::ifstream in(dir_ + "/mysqld.pid");
        pid_t pid = -1;
        in >> pid;
        return in ? pid : -1;
    }

    /// Ends the server with SIGKILL, as a crash would, and returns once it has exited;
    /// start() then runs it again on the same data and port. Throws when it does not end.
    void crash() {
        pid_t victim = pid();
        if (victim <= 0 || ::kill(victim, SIGKILL) != 0) {
            throw std::runtime_error("no database server process to kill");
        }
        for (int i = 0; i < 2000 && !hasExited(victim); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!hasExited(victim)) {
            throw std::runtime_error("the database server did not end after SIGKILL");
        }
        // Its parent may reap it late; until then scripts/db would take the dead process,
        // still listed under the same number, for a running server.
        std::filesystem::remove(dir_ + "/mysqld.pid");
    }

  private:
    // Gone, or a zombie: either way its files and sockets are closed.
    static bool hasExited(pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!std::getline(stat, text)) {
            return true;
        }
        std::size_t close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
    }

    static std::string script() { return std::string(QIRO_SOURCE_DIR) + "/scripts/db"; }
    static int &counter() {
        static int n = 0;
        return n;
    }

    std::string extra_;
    std::string dir_;
    store::Config config_;
    bool started_ = false;
};

/// Makes sure QIRO_TEST_DB_* name a running server: the one the test script started,
/// or else a private one for this process, so the tests also run under plain ctest.
class SharedServerEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        const char *port = std::getenv("QIRO_TEST_DB_PORT");
        if (port && *port) {
            return;
        }
        std::fprintf(stderr, "QIRO_TEST_DB_PORT unset: starting a private MariaDB for this "
                             "test process\n");
        own_ = std::make_unique<PrivateServer>();
        own_->start();
        const store::Config &c = own_->config();
        setenv("QIRO_TEST_DB_HOST", c.Host.c_str(), 1);
        setenv("QIRO_TEST_DB_PORT", c.Port.c_str(), 1);
        setenv("QIRO_TEST_DB_USER", c.User.c_str(), 1);
        setenv("QIRO_TEST_DB_PASSWORD", c.Password.c_str(), 1);
    }
    void TearDown() override {
        if (!own_)
            return;
        own_.reset();
        // The next suite of this process must start a server of its own, not find this
        // one's settings.
        for (const char *name : {"QIRO_TEST_DB_HOST", "QIRO_TEST_DB_PORT", "QIRO_TEST_DB_USER",
                                 "QIRO_TEST_DB_PASSWORD"})
            unsetenv(name);
    }

  private:
    std::unique_ptr<PrivateServer> own_;
};

/// A suite that runs on the shared test server: the one scripts/test named, else a private
/// server started for this test process.
class SharedServerSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        env_ = std::make_unique<SharedServerEnvironment>();
        env_->SetUp();
    }
    static void TearDownTestSuite() {
        env_->TearDown();
        env_.reset();
    }

  private:
    static inline std::unique_ptr<SharedServerEnvironment> env_;
};

/// A suite's own database on the shared test server, with the schema loaded.
class DatabaseTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { database_ = std::make_unique<TestDatabase>(); }
    static void TearDownTestSuite() { database_.reset(); }
    static const store::Config &config() { return database_->config(); }

  private:
    static inline std::unique_ptr<TestDatabase> database_;
};

} // namespace qiro::testing
