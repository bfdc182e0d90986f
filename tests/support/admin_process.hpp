#pragma once

// Runs the qiro-admin executable as a child process with some settings changed, feeds it
// standard input and collects its exit status and output.

#include "store/store.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char **environ;

namespace qiro::testing {

/// What one run of the tool gave.
struct AdminRun {
    int Status = -1; ///< the exit status, -1 when it did not exit normally
    std::string Out;
    std::string Err;
};

/// The QIRO_DB_* settings naming \p c, as environment changes for runAdmin.
inline std::vector<std::pair<std::string, std::optional<std::string>>>
adminDbEnv(const store::Config &c) {
    return {{"QIRO_DB_HOST", c.Host},
            {"QIRO_DB_PORT", c.Port},
            {"QIRO_DB_USER", c.User},
            {"QIRO_DB_PASSWORD", c.Password},
            {"QIRO_DB_NAME", c.Database}};
}

/// Runs QIRO_ADMIN_BINARY with \p args; \p env adds (or, with none, removes) settings
/// of the inherited environment; \p input is its whole standard input.
inline AdminRun runAdmin(const std::vector<std::string> &args,
                         const std::vector<std::pair<std::string, std::optional<std::string>>> &env,
                         const std::string &input = "") {
    std::vector<std::string> vars;
    for (char **e = environ; *e; ++e) {
        std::string kv(*e);
        std::string key = kv.substr(0, kv.find('='));
        bool named = false;
        for (const auto &[k, v] : env)
            named = named || k == key;
        if (!named)
            vars.push_back(kv);
    }
    for (const auto &[k, v] : env)
        if (v)
            vars.push_back(k + "=" + *v);
    std::vector<char *> envp;
    for (auto &s : vars)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string binary = QIRO_ADMIN_BINARY;
    std::vector<std::string> argvText{binary};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &s : argvText)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    // Files rather than pipes: no deadlock however much either side writes.
    std::FILE *in = std::tmpfile(), *out = std::tmpfile(), *err = std::tmpfile();
    if (!in || !out || !err)
        throw std::runtime_error("tmpfile failed");
    std::fwrite(input.data(), 1, input.size(), in);
    std::fflush(in);
    std::rewind(in);
    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(::fileno(in), STDIN_FILENO);
        ::dup2(::fileno(out), STDOUT_FILENO);
        ::dup2(::fileno(err), STDERR_FILENO);
        ::execve(binary.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto slurp = [](std::FILE *f) {
        std::string text;
        std::rewind(f);
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        std::fclose(f);
        return text;
    };
    AdminRun r;
    r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.Out = slurp(out);
    r.Err = slurp(err);
    std::fclose(in);
    return r;
}

} // namespace qiro::testing
