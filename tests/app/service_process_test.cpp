#include "app/service_process.hpp"

#include "support/test_db.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

using namespace qiro;
using namespace qiro::app;

namespace {

std::string get(std::uint16_t port, const std::string &target, const std::string &host) {
    boost::asio::ip::tcp::iostream s("127.0.0.1", std::to_string(port));
    s << "GET " << target << " HTTP/1.1\r\nHost: " << host << "\r\nConnection: close\r\n\r\n"
      << std::flush;
    std::stringstream all;
    all << s.rdbuf();
    return all.str();
}

bool refused(std::uint16_t port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    return static_cast<bool>(ec);
}

// A connection open to \p port that has sent nothing: its coroutine waits for a request.
int connectIdle(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    return fd;
}

// Whether the server closed \p fd's connection (the end of the stream, not a time-out);
// closes \p fd.
bool closedByServer(int fd) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    ::close(fd);
    return n == 0;
}

int threadCount() {
    int n = 0;
    for ([[maybe_unused]] auto &task : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// Stopping the process while its start-up thread and the private listener's threads are
// running joins them all before what they use goes, and ends the connections still open
// on both listeners: the process has the threads it had before. The sanitizer pass runs
// this too.
TEST(ServiceProcess, StopsWhileItsThreadsRunAndJoinsThem) {
    qiro::testing::TestDatabase tdb;
    int threadsBefore = threadCount();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Settings settings;
        settings.Environment.Mode = "production";
        settings.Store = tdb.config();
        settings.SessionSecret = std::string(32, 'k');
        settings.MetricsAddress = ops::ListenAddress{"127.0.0.1", 0};
        settings.Listen.Host = "127.0.0.1";
        settings.Listen.Port = 0;
        OpenFailure failure;
        std::unique_ptr<ServiceProcess> process = ServiceProcess::open(settings, failure);
        ASSERT_TRUE(process) << failure.Line;
        std::uint16_t port = process->port(), operatorPort = process->operatorPort();
        ASSERT_NE(operatorPort, 0);
        int status = -1;
        std::thread serving([&] { status = process->run(); });
        // Accepted before the answers below, and waiting for a request when the process goes.
        int idle = round > 0 ? connectIdle(port) : -1;
        int idleOperator = round > 0 ? connectIdle(operatorPort) : -1;
        if (round > 0) {
            EXPECT_NE(get(port, "/report", "localhost").find("HTTP/1.1 200 OK"),
                      std::string::npos);
            // Bound to port 0, it answers Host values of the port it was given (421 here).
            EXPECT_EQ(get(operatorPort, "/healthz", "127.0.0.1").rfind("HTTP/1.1 ", 0), 0u);
        }
        process->stop();
        serving.join();
        EXPECT_EQ(status, 0);
        process.reset();
        EXPECT_TRUE(refused(port));
        EXPECT_TRUE(refused(operatorPort));
        EXPECT_EQ(threadCount(), threadsBefore);
        if (round > 0) {
            EXPECT_TRUE(closedByServer(idle));
            EXPECT_TRUE(closedByServer(idleOperator));
        }
    }
}

} // namespace
