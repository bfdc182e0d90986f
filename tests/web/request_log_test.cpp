#include "web/request_log.hpp"

#include "http/memory_response_writer.hpp"
#include "web/environment.hpp"
#include "web/pipeline.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qiro::web {
namespace {

// The connection threads of the server share one pipeline and one log. The sink here
// has no lock of its own: only the log's lock keeps the entries whole and the vector
// sound, and the thread sanitizer build checks that it does.
TEST(RequestLogTest, ConcurrentRequestsWriteWholeEntries) {
    constexpr int threads = 8;
    constexpr int perThread = 40;
    std::vector<std::string> entries;
    RequestLog log([&](std::string_view s) { entries.emplace_back(s); });
    Pipeline pipeline(log);
    pipeline.addStage(makeRequestLogStage());
    pipeline.addStage(makeFailureGuard(false));
    pipeline.routes().registerRoute("GET", "/ok", [](RequestContext &ctx) {
        ctx.response().sendHead(200);
        ctx.response().sendBody("ok " + ctx.request().PeerHost);
    });
    pipeline.routes().registerRoute("GET", "/fail", [](RequestContext &ctx) {
        throw std::runtime_error("failed for " + ctx.request().PeerHost);
    });

    std::vector<std::thread> workers;
    std::vector<int> wrong(threads, 0);
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                http::Request request;
                request.Method = "GET";
                request.Path = i % 4 == 0 ? "/fail" : "/ok";
                request.PeerHost = "10.0." + std::to_string(t) + "." + std::to_string(i);
                http::MemoryResponseWriter writer;
                pipeline.handle(request, writer);
                int expected = i % 4 == 0 ? 500 : 200;
                if (writer.status() != expected ||
                    (expected == 200 && writer.body() != "ok " + request.PeerHost))
                    ++wrong[t];
            }
        });
    }
    for (auto &w : workers)
        w.join();

    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
    // Every request wrote its Started and Completed entries whole, one line each; the
    // failing ones a PANIC entry naming their own address, whose stack follows it.
    std::map<std::string, int> started, completed, panics;
    for (const std::string &e : entries) {
        ASSERT_TRUE(e.starts_with("[web] ") && e.ends_with("\n")) << e;
        if (e.starts_with("[web] Started GET ")) {
            EXPECT_EQ(e.find('\n'), e.size() - 1) << e;
            std::size_t at = e.find(" for ");
            ASSERT_NE(at, std::string::npos) << e;
            std::string peer = e.substr(at + 5);
            ++started[peer.substr(0, peer.find_first_of(":\n"))];
        } else if (e.starts_with("[web] Completed ")) {
            EXPECT_EQ(e.find('\n'), e.size() - 1) << e;
            ++completed[e.substr(16, 3)];
        } else if (e.starts_with("[web] PANIC: failed for ")) {
            ++panics[e.substr(24, e.find('\n') - 24)];
        } else {
            ADD_FAILURE() << "unexpected entry: " << e;
        }
    }
    EXPECT_EQ(started.size(), static_cast<std::size_t>(threads * perThread));
    for (const auto &[peer, n] : started)
        EXPECT_EQ(n, 1) << peer;
    EXPECT_EQ(completed["200"], threads * perThread * 3 / 4);
    EXPECT_EQ(completed["500"], threads * perThread / 4);
    EXPECT_EQ(panics.size(), static_cast<std::size_t>(threads * perThread / 4));
    for (const auto &[peer, n] : panics) {
        EXPECT_EQ(n, 1) << peer;
        EXPECT_EQ(started.count(peer), 1u) << peer;
    }
}

// On a pipe, short entries are written side by side and long ones alone. The pipe holds
// one page, so a long entry cannot go out in one piece: any short entry let in beside it
// would land inside it.
TEST(RequestLogTest, EntriesOnAPipeStayWholeShortAndLong) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    std::string read;
    std::thread reader([&] {
        char buf[1024];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
            read.append(buf, static_cast<std::size_t>(n));
    });
    constexpr int threads = 8;
    constexpr int perThread = 60;
    {
        RequestLog log(fds[1]);
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([&, t] {
                for (int i = 0; i < perThread; ++i) {
                    std::string id = std::to_string(t) + " " + std::to_string(i);
                    if (i % 10 == 0) {
                        std::string text = "long " + id;
                        for (int k = 0; k < 200; ++k)
                            text += "\n" + id + " line " + std::to_string(k) + std::string(40, 'x');
                        log.print(text);
                    } else {
                        log.print("short " + id + " " + std::string(100, 'y'));
                    }
                }
            });
        }
        for (auto &w : writers)
            w.join();
    }
    close(fds[1]);
    reader.join();
    close(fds[0]);

    std::istringstream in(read);
    std::string line;
    int shorts = 0, longs = 0;
    while (std::getline(in, line)) {
        if (line.starts_with("[web] short ")) {
            EXPECT_TRUE(line.ends_with(std::string(100, 'y'))) << line;
            ++shorts;
            continue;
        }
        ASSERT_TRUE(line.starts_with("[web] long ")) << "stray line: " << line;
        std::string id = line.substr(11);
        for (int k = 0; k < 200; ++k) {
            ASSERT_TRUE(std::getline(in, line));
            ASSERT_EQ(line, id + " line " + std::to_string(k) + std::string(40, 'x'))
                << "inside the long entry " << id;
        }
        ++longs;
    }
    EXPECT_EQ(shorts, threads * perThread * 9 / 10);
    EXPECT_EQ(longs, threads * perThread / 10);
}

} // namespace
} // namespace qiro::web
