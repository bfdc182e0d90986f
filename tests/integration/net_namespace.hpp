#pragma once

// A network namespace of a test's own, so that a second server can listen on the fixed
// port 8080 beside the first, and a relay that lets the processes inside reach a TCP
// service of this process's namespace (the test database).
//
//   NetNamespace ns;
//   if (!ns.made()) GTEST_SKIP() << ns.why();
//   Relay db(ns, "127.0.0.1", 3306);            // inside: 127.0.0.1:db.port()
//   auto server = ns.inside([&] { return std::make_unique<ServerProcess>(options); });
//   auto client = ns.inside([] { return std::make_unique<Client>(); });
//
// Nothing is named or mounted: the namespace lives as long as this object, the processes
// started inside it and the sockets made in it, so it is gone on every way out of a test.
// A process forked while the calling thread is inside runs inside; a socket keeps the
// namespace it was made in.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qiro::testing {

class NetNamespace {
  public:
    /// Makes the namespace and sets its loopback up; made() says whether that worked.
    NetNamespace() {
        home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home_ < 0) {
            why_ = std::string("cannot open this thread's network namespace: ") +
                   std::strerror(errno);
            return;
        }
        // unshare moves the calling thread alone into the new namespace; it is kept by
        // its descriptor once the thread has gone back.
        if (::unshare(CLONE_NEWNET) != 0) {
            why_ = std::string("cannot make a network namespace (unshare: ") +
                   std::strerror(errno) + "; it needs CAP_SYS_ADMIN, i.e. root)";
            return;
        }
        own_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        std::string loopback = own_ < 0 ? "cannot open it" : loopbackUp();
        if (::setns(home_, CLONE_NEWNET) != 0)
            throw std::runtime_error("cannot return to the test's network namespace");
        if (!loopback.empty()) {
            why_ = "a new network namespace: " + loopback;
            return;
        }
        made_ = true;
    }
    ~NetNamespace() {
        if (own_ >= 0)
            ::close(own_);
        if (home_ >= 0)
            ::close(home_);
    }
    NetNamespace(const NetNamespace &) = delete;
    NetNamespace &operator=(const NetNamespace &) = delete;

    bool made() const { return made_; }
    /// Why the namespace could not be made.
    const std::string &why() const { return why_; }

    /// Runs \p f with the calling thread inside the namespace and gives back its result;
    /// the thread is back in its own namespace afterwards, also when \p f throws.
    template <class F> auto inside(F &&f) const {
        if (::setns(own_, CLONE_NEWNET) != 0)
            throw std::runtime_error(std::string("setns: ") + std::strerror(errno));
        struct Back {
            int Fd;
            ~Back() {
                if (::setns(Fd, CLONE_NEWNET) != 0)
                    std::terminate(); // every later socket would land in the wrong place
            }
        } back{home_};
        return f();
    }

  private:
    static std::string loopbackUp() {
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return std::string("socket: ") + std::strerror(errno);
        ifreq req{};
        std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
        std::string error;
        if (::ioctl(s, SIOCGIFFLAGS, &req) != 0) {
            error = std::string("reading the loopback's flags: ") + std::strerror(errno);
        } else {
            req.ifr_flags |= IFF_UP;
            if (::ioctl(s, SIOCSIFFLAGS, &req) != 0)
                error = std::string("setting the loopback up: ") + std::strerror(errno);
        }
        ::close(s);
        return error;
    }

    int home_ = -1, own_ = -1;
    bool made_ = false;
    std::string why_;
};

/// Listens on 127.0.0.1 inside a namespace and joins every connection made to it with a
/// new connection to \p host:\p port of this process's own namespace, passing the bytes
/// both ways as they come. Stopped, with every link closed, when it goes.
class Relay {
  public:
    Relay(const NetNamespace &ns, const std::string &host, std::uint16_t port) {
        target_.sin_family = AF_INET;
        target_.sin_port = htons(port);
        if (::inet_pton(AF_INET, host.c_str(), &target_.sin_addr) != 1)
            throw std::runtime_error("relay: not an IPv4 address: " + host);
        listener_ = ns.inside([] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
            ::listen(listener_, SOMAXCONN) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr *>(&at), &len) != 0)
            throw std::runtime_error(std::string("relay: cannot listen: ") + std::strerror(errno));
        port_ = ntohs(at.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~Relay() {
        stopping_ = true;
        // Shutting a listening socket down wakes the blocked accept.
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (int fd : fds_)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (auto &t : pumps_)
            t.join();
        for (int fd : fds_)
            ::close(fd);
        ::close(listener_);
    }
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;

    /// The port inside the namespace.
    std::uint16_t port() const { return port_; }

  private:
    void acceptLoop() {
        for (;;) {
            int in = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (stopping_) {
                if (in >= 0)
                    ::close(in);
                return;
            }
            if (in < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (out < 0 ||
                ::connect(out, reinterpret_cast<const sockaddr *>(&target_), sizeof target_) != 0) {
                // The client sees the refusal as a closed connection, as it would see it
                // from the server itself.
                ::close(in);
                if (out >= 0)
                    ::close(out);
                continue;
            }
            std::lock_guard<std::mutex> lock(mu_);
            fds_.push_back(in);
            fds_.push_back(out);
            pumps_.emplace_back([in, out] { pump(in, out); });
            pumps_.emplace_back([in, out] { pump(out, in); });
        }
    }

    // Copies \p from to \p to until either side ends, then ends both, as a broken link
    // would.
    static void pump(int from, int to) {
        char buf[16384];
        for (;;) {
            ssize_t n = ::recv(from, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            for (ssize_t sent = 0; sent < n;) {
                ssize_t m = ::send(to, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
                if (m < 0 && errno == EINTR)
                    continue;
                if (m <= 0) {
                    n = -1;
                    break;
                }
                sent += m;
            }
            if (n < 0)
                break;
        }
        ::shutdown(from, SHUT_RDWR);
        ::shutdown(to, SHUT_RDWR);
    }

    sockaddr_in target_{};
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<int> fds_;
    std::vector<std::thread> pumps_;
};

} // namespace qiro::testing
