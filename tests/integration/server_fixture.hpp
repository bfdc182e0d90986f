#pragma once

// Runs a server executable as a child process on port 8080 and talks raw HTTP to it.
//
//   ServerProcess server({.Env = {{"QIRO_ENV", "production"}}});
//   ASSERT_TRUE(server.waitReady());
//   Client c;
//   c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
//   auto a = c.readAnswer();
//
// The child's standard output and error go to files, read back with out() and err();
// the destructor stops the child and fails the running test when the child's standard
// error holds a sanitizer report (in the sanitizer builds the server runs instrumented).

#include "app/endpoint.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char **environ;

namespace qiro::testing {

inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

/// One answer as read from the wire.
struct Answer {
    int Status = 0;
    std::string StatusLine; ///< without the line end
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body; ///< de-chunked when the answer was chunked
    bool Chunked = false;

    /// The first value of header \p name (any letter case), or none.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto &[k, v] : Headers)
            if (equalsIgnoreCase(k, name))
                return v;
        return std::nullopt;
    }
};

/// A raw TCP client. Reads give up after 10 s so that a broken server fails the test
/// instead of hanging it; no test result depends on that limit.
class Client {
  public:
    /// Connects to \p host port \p port; from the local address \p from when given (any
    /// address of 127.0.0.0/8 on loopback), so that one test can be several clients.
    explicit Client(std::uint16_t port = qiro::app::ServicePort, const char *host = "127.0.0.1",
                    const char *from = nullptr) {
        bool v6 = std::strchr(host, ':') != nullptr;
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0)
            throw std::runtime_error("socket failed");
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        int rc = 0;
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            if (from) {
                ::inet_pton(AF_INET6, from, &a.sin6_addr);
                rc = ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
            }
            a.sin6_port = htons(port);
            ::inet_pton(AF_INET6, host, &a.sin6_addr);
            if (rc == 0)
                rc = ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            if (from) {
                ::inet_pton(AF_INET, from, &a.sin_addr);
                rc = ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
            }
            a.sin_port = htons(port);
            ::inet_pton(AF_INET, host, &a.sin_addr);
            if (rc == 0)
                rc = ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        }
        if (rc != 0) {
            ::close(fd_);
            throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
        }
    }
    ~Client() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    /// Sends all of \p bytes; false when the connection failed.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    /// Ends the sending side, as a client that is done does.
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

    /// Reads one answer. \p head: the answer is to a HEAD request (no body follows).
    /// None when the connection closed (or failed) before a whole head arrived.
    std::optional<Answer> readAnswer(bool head = false) {
        std::size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill())
                return std::nullopt;
        Answer a;
        std::istringstream lines(buf_.substr(0, end));
        buf_.erase(0, end + 4);
        std::string line;
        std::getline(lines, line);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        a.StatusLine = line;
        if (line.size() >= 12)
            a.Status = std::atoi(line.c_str() + 9);
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            a.Headers.emplace_back(line.substr(0, colon), value);
        }
        bool noBody = head || a.Status / 100 == 1 || a.Status == 204 || a.Status == 304;
        if (noBody)
            return a;
        if (auto te = a.header("Transfer-Encoding"); te && equalsIgnoreCase(*te, "chunked")) {
            a.Chunked = true;
            if (!readChunked(a.Body))
                return std::nullopt;
            return a;
        }
        if (auto cl = a.header("Content-Length")) {
            std::size_t n = std::stoul(*cl);
            while (buf_.size() < n)
                if (!fill())
                    return std::nullopt;
            a.Body = buf_.substr(0, n);
            buf_.erase(0, n);
            return a;
        }
        a.Body = readAll();
        return a;
    }

    /// Everything until the peer closes the connection.
    std::string readAll() {
        while (fill()) {
        }
        std::string out;
        out.swap(buf_);
        return out;
    }

    /// True when the peer has closed the connection and nothing more is unread.
    bool closedByPeer() { return buf_.empty() && !fill(); }

    /// The socket, for waiting on several connections at once; reads go through this.
    int fd() const { return fd_; }

  private:
    bool fill() {
        char tmp[16384];
        for (;;) {
            ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            buf_.append(tmp, static_cast<std::size_t>(n));
            return true;
        }
    }

    bool readChunked(std::string &body) {
        for (;;) {
            std::size_t eol;
            while ((eol = buf_.find("\r\n")) == std::string::npos)
                if (!fill())
                    return false;
            std::size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
            buf_.erase(0, eol + 2);
            if (size == 0) {
                // No trailers are expected: the final empty line.
                while (buf_.size() < 2)
                    if (!fill())
                        return false;
                buf_.erase(0, 2);
                return true;
            }
            while (buf_.size() < size + 2)
                if (!fill())
                    return false;
            body.append(buf_, 0, size);
            buf_.erase(0, size + 2);
        }
    }

    int fd_ = -1;
    std::string buf_;
};

/// A port of 127.0.0.1 that nothing listens on at the moment of asking.
inline std::uint16_t freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

/// Sends \p request on a new connection and reads one answer.
inline std::optional<Answer> fetch(const std::string &request, bool head = false) {
    Client c;
    if (!c.send(request))
        return std::nullopt;
    return c.readAnswer(head);
}

/// \p s percent-encoded for a form body or a URL: every byte but letters, digits and
/// "-_." as %XX.
inline std::string urlEncode(std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

/// \p text without the one note AddressSanitizer writes once a process, at its first switch
/// of stacks between coroutines (that it cannot follow makecontext fully): it is no finding,
/// and the tests compare what the server writes line by line.
inline std::string withoutSanitizerNotes(std::string text) {
    constexpr std::string_view Note = "ASan doesn't fully support makecontext/swapcontext";
    for (std::size_t at = text.find(Note); at != std::string::npos; at = text.find(Note)) {
        std::size_t begin = text.rfind('\n', at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        std::size_t end = text.find('\n', at);
        text.erase(begin, end == std::string::npos ? std::string::npos : end - begin + 1);
    }
    return text;
}

/// The first sanitizer report in \p text (from its first line to the end), or empty when
/// there is none. Every AddressSanitizer, LeakSanitizer, ThreadSanitizer and UBSan report
/// holds one of these marks.
inline std::string sanitizerReport(const std::string &text) {
    for (const char *mark : {"==ERROR: ", "WARNING: ThreadSanitizer:", ": runtime error: ",
                             "SUMMARY: AddressSanitizer", "SUMMARY: UndefinedBehaviorSanitizer",
                             "SUMMARY: ThreadSanitizer", "SUMMARY: LeakSanitizer"}) {
        std::size_t at = text.find(mark);
        if (at == std::string::npos)
            continue;
        std::size_t begin = text.rfind('\n', at);
        return text.substr(begin == std::string::npos ? 0 : begin + 1);
    }
    return {};
}

/// How a ServerProcess is started.
struct ServerOptions {
    std::string Binary = QIRO_SERVER_BINARY;
    /// Command-line arguments after the program's name.
    std::vector<std::string> Args = {};
    /// Settings added to (or, with none, removed from) the inherited environment.
    /// QIRO_SESSION_SECRET gets a key of 32 bytes (too short a key is warned of) unless
    /// named here.
    std::vector<std::pair<std::string, std::optional<std::string>>> Env = {};
    /// The working directory; by default the source tree's webapp/app.
    std::string WorkDir = std::string(QIRO_SOURCE_DIR) + "/webapp/app";
};

/// The line of scripts/port-holder naming the process that listens on port 8080 in this
/// network namespace, or empty when the port is free.
inline std::string portHolderLine() {
    std::string command = std::string(QIRO_SOURCE_DIR) + "/scripts/port-holder 8080";
    FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("cannot run " + command);
    std::string line;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe))
        line += buf;
    ::pclose(pipe);
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    return line;
}

/// A server executable run as a child process, stopped when this goes out of scope.
/// Holds the machine-wide port-8080 lock (/tmp/qiro-port8080.lock) from the first server
/// start until this test process exits, so test runs of several checkouts, benchmarks and
/// load runs on one machine take the port in turn. The descriptor is close-on-exec, so a
/// server child never inherits the lock.
///
/// Whoever listens on the port once the lock is taken is no part of this run (a
/// scripts/run left serving, say): the tests would talk to it, so the first server start
/// fails at once with the line naming that process, and the lock is let go.
inline void holdPortLock() {
    static const int fd = [] {
        int f = ::open("/tmp/qiro-port8080.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (f >= 0)
            while (::flock(f, LOCK_EX) != 0 && errno == EINTR) {
            }
        if (std::string holder = portHolderLine(); !holder.empty()) {
            if (f >= 0)
                ::close(f);
            throw std::runtime_error("the integration tests need port 8080, but " + holder);
        }
        return f;
    }();
    (void)fd;
}

class ServerProcess {
  public:
    using Options = ServerOptions;

    explicit ServerProcess(ServerOptions options = ServerOptions()) {
        holdPortLock();
        outPath_ = tempFile("out");
        errPath_ = tempFile("err");
        std::vector<std::string> env;
        auto named = [&](std::string_view key) {
            for (const auto &[k, v] : options.Env)
                if (k == key)
                    return true;
            return false;
        };
        for (char **e = environ; *e; ++e) {
            std::string_view kv(*e);
            if (!named(kv.substr(0, kv.find('='))))
                env.emplace_back(kv);
        }
        if (!named("QIRO_SESSION_SECRET"))
            env.emplace_back("QIRO_SESSION_SECRET=test-secret-1-of-thirty-two-byte");
        for (const auto &[k, v] : options.Env)
            if (v)
                env.push_back(k + "=" + *v);
        std::vector<char *> envp;
        for (auto &s : env)
            envp.push_back(s.data());
        envp.push_back(nullptr);

        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            int out = ::open(outPath_.c_str(), O_WRONLY | O_TRUNC);
            int err = ::open(errPath_.c_str(), O_WRONLY | O_TRUNC);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            if (::chdir(options.WorkDir.c_str()) != 0)
                ::_exit(126);
            std::vector<char *> argv{options.Binary.data()};
            for (auto &a : options.Args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execve(options.Binary.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
    }

    ~ServerProcess() {
        stop();
        if (std::string report = sanitizerReport(err()); !report.empty())
            ADD_FAILURE() << "the server reported a sanitizer finding:\n" << report;
        ::unlink(outPath_.c_str());
        ::unlink(errPath_.c_str());
    }
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    /// Waits until port 8080 accepts connections; false when the child exited first or
    /// did not listen within 20 s.
    bool waitReady() {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            if (exited())
                return false;
            try {
                Client probe;
                return true;
            } catch (const std::exception &) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return false;
    }

    /// Waits for the child to end by itself (20 s at most) and gives its exit status;
    /// none when it did not end normally in that time.
    std::optional<int> waitExit() {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            if (exited())
                return WIFEXITED(status_) ? std::optional<int>(WEXITSTATUS(status_)) : std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    /// True once the child has ended (its status is then kept).
    bool exited() {
        if (pid_ <= 0)
            return true;
        if (::waitpid(pid_, &status_, WNOHANG) == pid_)
            pid_ = -1;
        return pid_ <= 0;
    }

    /// Stops the child: SIGTERM, then SIGKILL when it has not ended after 5 s.
    void stop() {
        if (exited())
            return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 250 && !exited(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!exited()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
    }

    /// The child's process id while it runs.
    pid_t pid() const { return pid_; }

    /// What the child wrote to standard output / standard error so far.
    std::string out() const { return slurp(outPath_); }
    std::string err() const { return withoutSanitizerNotes(slurp(errPath_)); }

  private:
    static std::string tempFile(const char *tag) {
        std::string path = std::string("/tmp/qiro-test-") + tag + "-XXXXXX";
        int fd = ::mkstemp(path.data());
        if (fd < 0)
            throw std::runtime_error("mkstemp failed");
        ::close(fd);
        return path;
    }
    static std::string slurp(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    pid_t pid_ = -1;
    int status_ = 0;
    std::string outPath_, errPath_;
};

} // namespace qiro::testing
