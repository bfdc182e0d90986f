// The guard under attack: the real server against a real database, hit as an attacker
// hits it. A banned address and a locked account stay out while the database refuses
// connections, crashes or freezes; a burst of simultaneous attempts on one account or
// from one address, on one service process or on two sharing the database, is answered
// "Wrong username or password" exactly as often as the threshold allows; and under a
// flood of connections every answered attempt has exactly one row.

#include "login/password_hash.hpp"
#include "integration/net_namespace.hpp"
#include "integration/server_fixture.hpp"
#include "store/private_server.hpp"
#include "support/test_db.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <sstream>
#include <tuple>

using namespace qiro::login;

namespace qiro::testing {
namespace {

const char *const Banned = "You&#39;re banned.";
const char *const Locked = "This account is locked.";
const char *const Wrong = "Wrong username or password";
const char *const Success = "(302 to /mypage)";

/// One login attempt: the form's fields, the forwarded address, and the index of the
/// service it is sent to.
struct Attempt {
    std::string Login, Password, ForwardedFor;
    std::size_t Service = 0;

    std::string request() const {
        std::string body = "login=" + urlEncode(Login) + "&password=" + urlEncode(Password);
        return "POST /login HTTP/1.1\r\nHost: guard\r\nX-Forwarded-For: " + ForwardedFor +
               "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }
};

/// A running service and the network namespace it listens in (none: this process's own).
struct Service {
    ServerProcess *Process = nullptr;
    const NetNamespace *Namespace = nullptr;

    std::unique_ptr<Client> connect() const {
        if (Namespace == nullptr)
            return std::make_unique<Client>();
        return Namespace->inside([] { return std::make_unique<Client>(); });
    }

    /// The logins whose head the service has read: its request log writes the start line
    /// before the handler reads the form.
    std::size_t loginsStarted() const {
        const std::string out = Process->out(), mark = "[web] Started POST /login ";
        std::size_t n = 0;
        for (std::size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1))
            ++n;
        return n;
    }
};

ServerOptions serviceOptions(const store::Config &c) {
    // The thresholds are left at their defaults: 3 for an account, 10 for an address.
    return {.Env = {{"QIRO_DB_HOST", c.Host},
                    {"QIRO_DB_PORT", c.Port},
                    {"QIRO_DB_USER", c.User},
                    {"QIRO_DB_PASSWORD", c.Password},
                    {"QIRO_DB_NAME", c.Database},
                    {"QIRO_ENV", "production"},
                    {"QIRO_USER_LOCK_THRESHOLD", std::nullopt},
                    {"QIRO_IP_BAN_THRESHOLD", std::nullopt}}};
}

/// Polls \p done every few milliseconds until it holds or \p bound has passed; whether it
/// held. The bound only keeps a broken server from hanging the test.
bool waitFor(std::chrono::seconds bound, const std::function<bool()> &done) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

/// The answer on each connection, read in whatever order they come; none for a
/// connection that closed without one, or had none within 30 s.
std::vector<std::optional<Answer>> readAnswers(std::vector<std::unique_ptr<Client>> &conns) {
    std::vector<std::optional<Answer>> out(conns.size());
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < conns.size(); ++i)
        if (conns[i])
            pending.push_back(i);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pending.empty() && std::chrono::steady_clock::now() < until) {
        std::vector<pollfd> fds;
        for (std::size_t i : pending)
            fds.push_back({conns[i]->fd(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 100) <= 0)
            continue;
        std::vector<std::size_t> still;
        for (std::size_t k = 0; k < pending.size(); ++k) {
            if (fds[k].revents == 0) {
                still.push_back(pending[k]);
                continue;
            }
            out[pending[k]] = conns[pending[k]]->readAnswer();
        }
        pending.swap(still);
    }
    return out;
}

/// Sends every attempt but its last byte, each on a connection of its own; once the
/// services have read every head, releases all the last bytes at once and reads the
/// answers.
std::vector<std::optional<Answer>> burst(const std::vector<Service> &services,
                                         const std::vector<Attempt> &attempts) {
    std::vector<std::size_t> heads(services.size());
    for (std::size_t s = 0; s < services.size(); ++s)
        heads[s] = services[s].loginsStarted();
    std::vector<std::unique_ptr<Client>> conns;
    std::vector<std::string> requests;
    for (const Attempt &a : attempts) {
        ++heads[a.Service];
        requests.push_back(a.request());
        conns.push_back(services[a.Service].connect());
        EXPECT_TRUE(conns.back()->send(std::string_view(requests.back()).substr(
            0, requests.back().size() - 1)));
    }
    EXPECT_TRUE(waitFor(std::chrono::seconds(30), [&] {
        for (std::size_t s = 0; s < services.size(); ++s)
            if (services[s].loginsStarted() < heads[s])
                return false;
        return true;
    })) << "the services did not read every head, so the attempts do not meet at once";
    for (std::size_t i = 0; i < conns.size(); ++i)
        EXPECT_TRUE(conns[i]->send(std::string_view(requests[i]).substr(requests[i].size() - 1)));
    return readAnswers(conns);
}

/// What an answer to a login tells the client: Success, the notice the next page shows
/// (read with the session cookie the answer set, on \p page), or what was wrong with it.
std::string outcomeOf(const std::optional<Answer> &a, Client &page) {
    if (!a)
        return "(no answer)";
    std::string location = a->header("Location").value_or("");
    if (a->Status != 302 || (location != "/" && location != "/mypage"))
        return "(" + a->StatusLine + " to " + location + ")";
    if (location == "/mypage")
        return Success;
    std::string cookie = a->header("Set-Cookie").value_or("");
    if (!page.send("GET / HTTP/1.1\r\nHost: guard\r\nCookie: " + cookie.substr(0, cookie.find(';')) +
                   "\r\n\r\n"))
        return "(the page could not be asked for)";
    auto shown = page.readAnswer();
    if (!shown)
        return "(no page)";
    for (const char *n : {Banned, Locked, Wrong})
        if (shown->Body.find(n) != std::string::npos)
            return n;
    return "(no notice)";
}

/// Outcomes counted by kind.
std::map<std::string, int> tally(const std::vector<std::optional<Answer>> &answers,
                                 const Service &pages) {
    std::map<std::string, int> out;
    auto page = pages.connect();
    for (const auto &a : answers)
        ++out[outcomeOf(a, *page)];
    return out;
}

std::string outcomeOf(const Service &service, const Attempt &a) {
    auto conn = service.connect();
    EXPECT_TRUE(conn->send(a.request()));
    return outcomeOf(conn->readAnswer(), *conn);
}

/// One row of login_log.
struct Row {
    std::optional<std::int64_t> UserId;
    std::string Login, Ip;
    std::int64_t Succeeded = 0;

    auto key() const { return std::tie(Ip, Login, UserId, Succeeded); }
    bool operator==(const Row &o) const { return key() == o.key(); }
    bool operator<(const Row &o) const { return key() < o.key(); }
};

std::ostream &operator<<(std::ostream &os, const Row &r) {
    os << "{user_id " << (r.UserId ? std::to_string(*r.UserId) : "NULL") << ", login \""
       << r.Login << "\", ip \"" << r.Ip << "\", succeeded " << r.Succeeded << "}";
    return os;
}

/// The rows after \p afterId, sorted.
std::vector<Row> rowsAfter(store::Db &db, std::int64_t afterId) {
    std::vector<Row> out;
    store::Error err;
    auto rows = db.query("SELECT user_id, login, ip, succeeded FROM login_log WHERE id > ?",
                         {afterId}, err);
    EXPECT_FALSE(err) << err.Message;
    while (rows.next()) {
        Row r;
        store::NullableInt userId;
        EXPECT_FALSE(rows.scan({&userId, &r.Login, &r.Ip, &r.Succeeded}));
        if (userId.Valid)
            r.UserId = userId.Value;
        out.push_back(std::move(r));
    }
    EXPECT_FALSE(rows.err()) << rows.err().Message;
    std::sort(out.begin(), out.end());
    return out;
}

std::int64_t lastRowId(store::Db &db) {
    store::NullableInt id;
    EXPECT_FALSE(db.queryRow("SELECT MAX(id) FROM login_log", {}, {&id}));
    return id.Valid ? id.Value : 0;
}

struct Account {
    std::int64_t Id;
    std::string Login, Password;
};

/// Inserts \p accounts in one statement; the password hash as provisioning writes it.
void addAccounts(store::Db &db, const std::vector<Account> &accounts) {
    std::string sql = "INSERT INTO users (id, login, password_hash, salt) VALUES ";
    for (const Account &a : accounts) {
        std::string salt = "salt-" + a.Login;
        sql += (&a == &accounts.front() ? "(" : ",(") + std::to_string(a.Id) + ",'" + a.Login +
               "','" + login::calcPassHash(a.Password, salt) + "','" + salt + "')";
    }
    store::Error err = db.exec(sql);
    ASSERT_FALSE(err) << err.Message;
}

// ---------------------------------------------------------------------------------------
// Bursts

const Account Alice{1, "alice", "alice-password"};
constexpr int BurstSize = 100;
// A burst is released by one loop; on a busy machine the service may now and then take
// its attempts one after the other by chance, so each case bursts on keys of its own a
// few times, and a guard that leaves the attempts unordered cannot pass by luck.
constexpr int Rounds = 3;

Account victim(int round) {
    std::string r = std::to_string(round);
    return {10 + round, "victim-" + r, "victim-pw-" + r};
}

/// Starts a service on \p c, inside \p ns when given, and waits until it answers. Fails
/// the test, and gives none, unless the answer comes from that very process: a server of
/// someone else's holding the port would answer the probe as well.
std::unique_ptr<ServerProcess> startService(const store::Config &c,
                                            const NetNamespace *ns = nullptr) {
    auto start = [&] { return std::make_unique<ServerProcess>(serviceOptions(c)); };
    std::unique_ptr<ServerProcess> server = ns ? ns->inside(start) : start();
    auto ready = [&] { return server->waitReady(); };
    if (!(ns ? ns->inside(ready) : ready())) {
        ADD_FAILURE() << "the service did not start: " << server->err();
        return nullptr;
    }
    auto probe = Service{server.get(), ns}.connect();
    if (!probe->send("GET / HTTP/1.1\r\nHost: guard\r\n\r\n") || !probe->readAnswer() ||
        server->out().find("[web] Started GET / ") == std::string::npos) {
        ADD_FAILURE() << "port 8080 is answered by another process: " << server->err();
        return nullptr;
    }
    return server;
}

class Burst : public SharedServerSuite {
  protected:
    void SetUp() override {
        database_ = std::make_unique<TestDatabase>();
        db_ = std::make_unique<store::Db>(database_->config());
        std::vector<Account> accounts = {Alice};
        for (int r = 0; r < Rounds; ++r)
            accounts.push_back(victim(r));
        addAccounts(*db_, accounts);
        server_ = startService(database_->config());
        ASSERT_TRUE(server_);
    }

    /// Runs each burst of the table, its attempts spread over \p services in turn.
    void expectExactThresholds(const std::vector<Service> &services) {
        using UserId = std::optional<std::int64_t>;
        struct Case {
            const char *What;
            std::function<Attempt(int round, int i)> Make; // the i-th attempt of a burst
            std::function<UserId(int round)> RowsUserId;
            int Wrong; // answers before the refusals
            const char *Refusal;
            std::function<Attempt(int round)> After; // the right password, once it is over
        };
        const Case cases[] = {
            {"wrong passwords on one account, each from an address of its own",
             [](int r, int i) {
                 return Attempt{victim(r).Login, "guess-" + std::to_string(i),
                                "203.0." + std::to_string(r) + "." + std::to_string(i)};
             },
             [](int r) -> UserId { return victim(r).Id; }, 3, Locked,
             [](int r) {
                 return Attempt{victim(r).Login, victim(r).Password,
                                "192.0.2." + std::to_string(r)};
             }},
            {"unknown names from one address",
             [](int r, int i) {
                 return Attempt{"ghost-" + std::to_string(r) + "-" + std::to_string(i), "x",
                                "198.51.100." + std::to_string(r)};
             },
             [](int) -> UserId { return std::nullopt; }, 10, Banned,
             [](int r) {
                 return Attempt{Alice.Login, Alice.Password, "198.51.100." + std::to_string(r)};
             }},
        };

        // A service that has just started opens its database connections one after the
        // other, which spaces the attempts of a first burst out; an attacker meets a
        // service that already holds them.
        std::vector<Attempt> warmUp;
        for (int i = 0; i < BurstSize; ++i) {
            std::string n = "warm-up-" + std::to_string(i);
            warmUp.push_back({n, "x", n, static_cast<std::size_t>(i) % services.size()});
        }
        burst(services, warmUp);

        for (const Case &c : cases) {
            for (int r = 0; r < Rounds; ++r) {
                SCOPED_TRACE(std::string(c.What) + ", round " + std::to_string(r));
                std::int64_t before = lastRowId(*db_);
                std::vector<Attempt> attempts;
                std::vector<Row> expected;
                for (int i = 0; i < BurstSize; ++i) {
                    Attempt a = c.Make(r, i);
                    a.Service = static_cast<std::size_t>(i) % services.size();
                    expected.push_back({c.RowsUserId(r), a.Login, a.ForwardedFor, 0});
                    attempts.push_back(std::move(a));
                }
                auto answers = burst(services, attempts);
                EXPECT_EQ(tally(answers, services[0]),
                          (std::map<std::string, int>{{Wrong, c.Wrong},
                                                      {c.Refusal, BurstSize - c.Wrong}}));
                std::sort(expected.begin(), expected.end());
                EXPECT_EQ(rowsAfter(*db_, before), expected) << "one failure row per attempt";
                for (const Service &s : services)
                    EXPECT_EQ(outcomeOf(s, c.After(r)), c.Refusal)
                        << "the right password after the burst";
            }
        }
    }

    std::unique_ptr<TestDatabase> database_;
    std::unique_ptr<store::Db> db_;
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(Burst, OneProcessChecksNoMoreThanTheThreshold) {
    expectExactThresholds({{server_.get()}});
}

// The port is fixed, so the second process listens in a network namespace of its own
// and reaches the database through a relay.
TEST_F(Burst, TwoProcessesOnOneDatabaseCheckNoMoreThanTheThreshold) {
    NetNamespace ns;
    if (!ns.made())
        GTEST_SKIP() << "a second service needs a network namespace of its own: " << ns.why();
    const store::Config &c = database_->config();
    Relay relay(ns, c.Host, static_cast<std::uint16_t>(std::stoi(c.Port)));
    store::Config throughRelay = c;
    throughRelay.Host = "127.0.0.1";
    throughRelay.Port = std::to_string(relay.port());
    auto second = startService(throughRelay, &ns);
    ASSERT_TRUE(second);
    expectExactThresholds({{server_.get()}, {second.get(), &ns}});
}

// ---------------------------------------------------------------------------------------
// Faults of the database

/// Threads that each send attempts one after the other on a keep-alive connection until
/// stopped, or \p limit attempts in all, counting where the answers send the client.
class Loop {
  public:
    Loop(const Service &service, std::size_t threads, std::function<Attempt()> make,
         std::size_t limit)
        : service_(service), make_(std::move(make)), limit_(limit) {
        for (std::size_t t = 0; t < threads; ++t)
            threads_.emplace_back([this] { run(); });
    }
    ~Loop() { stop(); }
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;

    void stop() {
        stopping_ = true;
        for (auto &t : threads_)
            if (t.joinable())
                t.join();
    }
    /// Answers so far: refused (302 to "/"), successful (302 to "/mypage"), and any other
    /// answer or a connection that failed.
    std::size_t answered() const { return refused_ + succeeded_; }
    std::size_t succeeded() const { return succeeded_; }
    std::size_t failed() const { return failed_; }
    /// The first few failures, one a line.
    std::string failures() const {
        std::lock_guard<std::mutex> lock(mu_);
        return failures_;
    }

  private:
    void run() {
        std::unique_ptr<Client> conn;
        while (!stopping_ && sent_++ < limit_) {
            std::string request = make_().request();
            try {
                if (!conn)
                    conn = service_.connect();
            } catch (const std::exception &e) {
                if (failed_++ < 3)
                    note(e.what());
                continue;
            }
            std::optional<Answer> a;
            if (conn->send(request))
                a = conn->readAnswer();
            std::string location = a ? a->header("Location").value_or("") : "";
            if (a && a->Status == 302 && location == "/")
                ++refused_;
            else if (a && a->Status == 302 && location == "/mypage")
                ++succeeded_;
            else if (failed_++ < 3)
                note(a ? a->StatusLine + " to \"" + location + "\"" : "no answer");
            if (!a || a->header("Connection").value_or("") == "close")
                conn.reset();
        }
    }

    void note(const std::string &failure) {
        std::lock_guard<std::mutex> lock(mu_);
        failures_ += "\n  " + failure;
    }

    const Service &service_;
    const std::function<Attempt()> make_; // called from every thread at once
    mutable std::mutex mu_;
    std::string failures_;
    const std::size_t limit_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> sent_{0}, refused_{0}, succeeded_{0}, failed_{0};
    std::vector<std::thread> threads_;
};

/// A process stopped with SIGSTOP until thaw(), or until this goes.
class Frozen {
  public:
    explicit Frozen(pid_t pid) : pid_(pid) {
        // kill(-1, ...) would stop every process there is.
        if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0)
            throw std::runtime_error("no process to freeze");
    }
    ~Frozen() { thaw(); }
    Frozen(const Frozen &) = delete;
    Frozen &operator=(const Frozen &) = delete;
    /// Whether the process has stopped.
    bool stopped() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text;
        std::getline(stat, text);
        std::size_t close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
    }
    void thaw() {
        if (pid_ > 0)
            ::kill(pid_, SIGCONT);
        pid_ = -1;
    }

  private:
    pid_t pid_;
};

/// Connections the database refused because max_connections was reached.
std::int64_t refusedConnections(store::Db &db) {
    std::string name;
    std::int64_t value = -1;
    store::Error err = db.queryRow("SHOW GLOBAL STATUS LIKE 'Connection_errors_max_connections'",
                                   {}, {&name, &value});
    EXPECT_FALSE(err) << err.Message;
    return value;
}

// The right password, from a banned address (for an account of its own each time, so
// that no account lock stands in for the ban) and for a locked account (from an address
// of its own each time), over and over while the database fails in each way. Each fault
// has its own address and account, banned and locked while the database is well.
TEST(GuardFaults, BannedAddressAndLockedAccountStayOutWhileTheDatabaseFails) {
    PrivateServer mariadb("--max-connections 20");
    mariadb.start();
    store::Db db(mariadb.config());
    constexpr std::int64_t Victims = 3, Guests = 4000;
    std::vector<Account> accounts;
    for (std::int64_t k = 1; k <= Victims; ++k)
        accounts.push_back({k, "victim-" + std::to_string(k), "victim-pw-" + std::to_string(k)});
    for (std::int64_t k = 1; k <= Guests; ++k)
        accounts.push_back(
            {Victims + k, "guest-" + std::to_string(k), "guest-pw-" + std::to_string(k)});
    addAccounts(db, accounts);
    auto server = startService(mariadb.config());
    ASSERT_TRUE(server);
    Service service{server.get()};

    std::atomic<std::size_t> guest{0}, fresh{0}, other{0};
    auto otherLogin = [&] {
        std::string n = std::to_string(other++);
        return Attempt{"load-" + n, "x", "load-" + n};
    };

    struct Attackers {
        std::function<Attempt()> FromBanned, ForLocked;
        Loop &Banned, &Locked;
        /// Waits until each loop has had \p more answers beyond \p from.
        bool answer(std::size_t more, std::pair<std::size_t, std::size_t> from = {0, 0}) {
            return waitFor(std::chrono::seconds(30), [&] {
                return Banned.answered() >= from.first + more &&
                       Locked.answered() >= from.second + more;
            });
        }
        std::pair<std::size_t, std::size_t> answeredSoFar() const {
            return {Banned.answered(), Locked.answered()};
        }
    };
    struct Case {
        const char *Fault;
        std::size_t Load; // connections of other logins beside the attackers
        bool Refuses;     // the load makes the database refuse connections
        std::function<void(Attackers &)> During;
    };
    const Case cases[] = {
        {"refusing connections (max_connections reached)", 300, true,
         [&](Attackers &a) { EXPECT_TRUE(a.answer(60)); }},
        {"killed, then restarted", 0, false,
         [&](Attackers &a) {
             mariadb.crash();
             EXPECT_TRUE(a.answer(20, a.answeredSoFar())) << "while the database is down";
             mariadb.start();
             EXPECT_TRUE(waitFor(std::chrono::seconds(30), [&] {
                 auto r = fetch("GET /report HTTP/1.1\r\nHost: guard\r\n\r\n");
                 return r && r->Status == 200;
             })) << "the service does not reach the restarted database";
             EXPECT_TRUE(a.answer(20, a.answeredSoFar())) << "after the restart";
         }},
        {"frozen (SIGSTOP), then thawed", 0, false,
         [&](Attackers &a) {
             // Attempts that meet the freeze wait in it; more of them are sent on fresh
             // connections while it lasts, and answered after it.
             std::vector<std::unique_ptr<Client>> waiting;
             Frozen frozen(mariadb.pid());
             ASSERT_TRUE(waitFor(std::chrono::seconds(10), [&] { return frozen.stopped(); }));
             for (int k = 0; k < 10; ++k) {
                 waiting.push_back(service.connect());
                 EXPECT_TRUE(
                     waiting.back()->send((k % 2 ? a.FromBanned() : a.ForLocked()).request()));
                 std::this_thread::sleep_for(std::chrono::milliseconds(200));
             }
             auto during = a.answeredSoFar();
             frozen.thaw();
             for (const auto &answer : readAnswers(waiting)) {
                 ASSERT_TRUE(answer) << "an attempt sent during the freeze got no answer";
                 EXPECT_EQ(answer->header("Location").value_or(""), "/");
             }
             EXPECT_TRUE(a.answer(5, during)) << "after the freeze";
         }},
    };
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const Case &c = cases[n];
        SCOPED_TRACE(c.Fault);
        const std::string address = "203.0.113." + std::to_string(200 + n);
        const Account &victim = accounts[n];
        auto fromBanned = [&] {
            std::string k = std::to_string(guest++ % Guests + 1);
            return Attempt{"guest-" + k, "guest-pw-" + k, address};
        };
        auto forLocked = [&] {
            return Attempt{victim.Login, victim.Password, "fresh-" + std::to_string(fresh++)};
        };
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(outcomeOf(service, {"nobody-" + std::to_string(i), "x", address}), Wrong);
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(outcomeOf(service, {victim.Login, "guess", address + "-" + std::to_string(i)}),
                      Wrong);
        ASSERT_EQ(outcomeOf(service, fromBanned()), Banned);
        ASSERT_EQ(outcomeOf(service, forLocked()), Locked);

        std::int64_t refusedBefore = c.Refuses ? refusedConnections(db) : 0;
        // While the database is down each refusal comes at once, and a loop sends
        // hundreds a second until the restarted database is reached: the cap is no more
        // than a backstop, high enough for the slowest start.
        Loop banned(service, 8, fromBanned, 100000), locked(service, 8, forLocked, 100000);
        Loop load(service, c.Load, otherLogin, 100000);
        Attackers attackers{fromBanned, forLocked, banned, locked};
        ASSERT_TRUE(attackers.answer(5)) << "before the fault";
        c.During(attackers);
        banned.stop();
        locked.stop();
        load.stop();
        EXPECT_EQ(banned.succeeded(), 0u) << "the banned address got in";
        EXPECT_EQ(locked.succeeded(), 0u) << "the locked account got in";
        for (const Loop *l : {&banned, &locked, &load})
            EXPECT_EQ(l->failed(), 0u) << "attempts without their 302, such as" << l->failures();
        if (c.Refuses) {
            EXPECT_GT(refusedConnections(db), refusedBefore) << "the fault was not reached";
        }

        store::NullableInt successes;
        ASSERT_FALSE(db.queryRow("SELECT COUNT(*) FROM login_log WHERE succeeded = 1 AND "
                                 "(ip = ? OR user_id = ?)",
                                 {std::string_view(address), victim.Id}, {&successes}));
        EXPECT_EQ(successes.Value, 0) << "success rows of the banned address or locked account";
        EXPECT_EQ(outcomeOf(service, fromBanned()), Banned) << "the ban holds after the fault";
        EXPECT_EQ(outcomeOf(service, forLocked()), Locked) << "the lock holds after the fault";
    }
}

// ---------------------------------------------------------------------------------------
// A flood of connections

// 1,500 connections at once against a database that takes at most 151: every attempt
// carries a token of its own in X-Forwarded-For, so that each answer can be matched with
// its row. None may be missing, none doubled, and each must hold what was sent and what
// was answered.
TEST(GuardFlood, EveryAnsweredAttemptHasExactlyOneRow) {
    constexpr int Members = 40, Flood = 1500;
    // This process and the service (which inherits the limit) each hold a descriptor per
    // connection, beside their others.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < Flood + 1000)
        GTEST_SKIP() << "the hard limit of open files (" << files.rlim_max << ") is below "
                     << Flood + 1000;
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0) << std::strerror(errno);

    PrivateServer mariadb("--max-connections 151");
    mariadb.start();
    store::Db db(mariadb.config());
    std::vector<Account> members;
    for (int k = 1; k <= Members; ++k)
        members.push_back({k, "member-" + std::to_string(k), "member-pw-" + std::to_string(k)});
    addAccounts(db, members);
    auto server = startService(mariadb.config());
    ASSERT_TRUE(server);

    // The right password, a wrong one, or an unknown name; the members soon lock.
    std::vector<Attempt> attempts;
    std::vector<std::optional<std::int64_t>> accountOf;
    for (int i = 0; i < Flood; ++i) {
        const Account &m = members[static_cast<std::size_t>(i / 3 % Members)];
        std::string token = "flood-" + std::to_string(i);
        switch (i % 3) {
        case 0:
            attempts.push_back({m.Login, m.Password, token});
            accountOf.push_back(m.Id);
            break;
        case 1:
            attempts.push_back({m.Login, "wrong", token});
            accountOf.push_back(m.Id);
            break;
        default:
            attempts.push_back({"stranger-" + std::to_string(i), m.Password, token});
            accountOf.push_back(std::nullopt);
        }
    }
    auto answers = burst({{server.get()}}, attempts);
    std::map<std::string, std::vector<Row>> rowsOf;
    for (Row &r : rowsAfter(db, 0))
        rowsOf[r.Ip].push_back(std::move(r));

    int unanswered = 0, missing = 0, doubled = 0, wrong = 0;
    std::ostringstream examples;
    auto note = [&](int &count, const std::string &what) {
        if (count++ < 5)
            examples << "\n  " << what;
    };
    for (int i = 0; i < Flood; ++i) {
        const Attempt &a = attempts[static_cast<std::size_t>(i)];
        auto found = rowsOf.find(a.ForwardedFor);
        std::size_t rows = found == rowsOf.end() ? 0 : found->second.size();
        if (rows > 1)
            note(doubled, a.ForwardedFor + ": " + std::to_string(rows) + " rows");
        const auto &answer = answers[static_cast<std::size_t>(i)];
        if (!answer || answer->Status != 302) {
            note(unanswered, a.ForwardedFor + ": " + (answer ? answer->StatusLine : "no answer"));
            continue;
        }
        if (rows == 0) {
            note(missing, a.ForwardedFor + " was answered but has no row");
            continue;
        }
        const Row &row = found->second.front();
        bool succeeded = answer->header("Location").value_or("") == "/mypage";
        // A lookup that failed leaves the row without its account, never with another.
        bool account = row.UserId == accountOf[static_cast<std::size_t>(i)] ||
                       (!succeeded && !row.UserId);
        std::ostringstream got;
        got << a.ForwardedFor << ": " << row << " for an answer to "
            << answer->header("Location").value_or("");
        if (row.Login != a.Login || row.Succeeded != (succeeded ? 1 : 0) || !account)
            note(wrong, got.str());
        rowsOf.erase(found);
    }
    EXPECT_EQ(unanswered, 0) << examples.str();
    EXPECT_EQ(missing, 0) << examples.str();
    EXPECT_EQ(doubled, 0) << examples.str();
    EXPECT_EQ(wrong, 0) << examples.str();
    for (const auto &[ip, rows] : rowsOf) {
        if (ip.rfind("flood-", 0) != 0)
            ADD_FAILURE() << "a row of no attempt: " << rows.front();
    }
}

} // namespace
} // namespace qiro::testing
