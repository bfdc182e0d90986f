#pragma once

// Stand-ins on loopback TCP that break connections at chosen moments.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qiro::testing {

/// A listening socket on 127.0.0.1 with a free port and an accept loop on its own thread.
class Listener {
  public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(fd_, 64) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(addr.sin_port);
    }
    virtual ~Listener() = default;
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    std::string port() const { return std::to_string(port_); }
    /// Connections accepted so far.
    int accepted() const { return accepted_; }

  protected:
    /// Starts accepting; \p serve gets each accepted socket on the accept thread.
    template <class F> void run(F serve) {
        thread_ = std::thread([this, serve] {
            for (;;) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) {
                    return;
                }
                ++accepted_;
                serve(c);
            }
        });
    }
    /// Stops the accept loop; derived destructors call it before their members go.
    void stopListening() {
        if (fd_ >= 0) {
            shutdown(fd_, SHUT_RDWR);
            if (thread_.joinable()) {
                thread_.join();
            }
            close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

/// Accepts every connection and closes it at once, before the server greeting.
class DroppingServer : public Listener {
  public:
    DroppingServer() {
        run([](int c) { close(c); });
    }
    ~DroppingServer() override { stopListening(); }
};

/// Forwards to a real server, but ends a connection once a prepared statement's execute
/// has reached the server and the server has started its reply, which the client never
/// gets: the client sees its connection break after the execute was sent.
class ExecuteBreakingProxy : public Listener {
  public:
    ExecuteBreakingProxy(const std::string &host, const std::string &port) {
        sockaddr_in up{};
        up.sin_family = AF_INET;
        up.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
        if (inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &up.sin_addr) !=
            1) {
            throw std::runtime_error("proxy needs an IPv4 upstream");
        }
        run([this, up](int client) {
            int server = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(server, reinterpret_cast<const sockaddr *>(&up), sizeof up) != 0) {
                close(client);
                close(server);
                return;
            }
            auto link = std::make_shared<Link>(client, server);
            std::lock_guard lock(mu_);
            pumps_.emplace_back([link] { link->clientToServer(); });
            pumps_.emplace_back([link] { link->serverToClient(); });
        });
    }
    ~ExecuteBreakingProxy() override {
        stopListening();
        std::lock_guard lock(mu_);
        for (auto &t : pumps_) {
            t.join();
        }
    }

  private:
    struct Link {
        Link(int c, int s) : Client(c), Server(s) {}
        ~Link() {
            close(Client);
            close(Server);
        }
        void cut() {
            shutdown(Client, SHUT_RDWR);
            shutdown(Server, SHUT_RDWR);
        }
        // Forwards whole packets; an execute command (0x17 at sequence 0) arms the cut.
        void clientToServer() {
            std::string buf;
            char chunk[65536];
            for (;;) {
                ssize_t n = read(Client, chunk, sizeof chunk);
                if (n <= 0) {
                    break;
                }
                buf.append(chunk, static_cast<std::size_t>(n));
                while (buf.size() >= 4) {
                    std::size_t len = static_cast<unsigned char>(buf[0]) |
                                      static_cast<unsigned char>(buf[1]) << 8 |
                                      static_cast<unsigned char>(buf[2]) << 16;
                    if (buf.size() < 4 + len) {
                        break;
                    }
                    if (buf[3] == 0 && len > 0 && buf[4] == 0x17) {
                        ExecuteSent = true;
                    }
                    if (!writeAll(Server, buf.data(), 4 + len)) {
                        cut();
                        return;
                    }
                    buf.erase(0, 4 + len);
                }
            }
            cut();
        }
        void serverToClient() {
            char chunk[65536];
            for (;;) {
                ssize_t n = read(Server, chunk, sizeof chunk);
                if (n <= 0 || ExecuteSent) {
                    break;
                }
                if (!writeAll(Client, chunk, static_cast<std::size_t>(n))) {
                    break;
                }
            }
            cut();
        }
        static bool writeAll(int fd, const char *p, std::size_t n) {
            while (n) {
                ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
                if (w <= 0) {
                    return false;
                }
                p += w;
                n -= static_cast<std::size_t>(w);
            }
            return true;
        }
        int Client, Server;
        std::atomic<bool> ExecuteSent{false};
    };

    std::mutex mu_;
    std::vector<std::thread> pumps_;
};

} // namespace qiro::testing
