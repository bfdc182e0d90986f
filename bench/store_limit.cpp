// The store's own limit for logins: runs the statements of one login attempt straight over
// Connector/C, each prepared, executed and closed fresh as the service must run them, from N
// threads that each keep one connection, and prints the rate of whole attempts per second.
// With --ip every attempt comes from that one address, as in an attack from a single client.

#include "mix.hpp"

#include <mysql.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using namespace qiro::bench;
using Clock = std::chrono::steady_clock;

// The select list must keep this column order, because login() binds its four result cells by
// position: id, login, hash, salt.
constexpr std::string_view LookupSql = "SELECT id, login, password_hash, salt FROM users WHERE "
                                       "login = ?";
// Everything after an address's latest success is a failure, so counting the rows with a higher id
// gives the current run of failures. With a success at id 40 and failures at 41, 42 and 45 the
// count is 3. An address that never succeeded falls back to id 0, so all its rows count.
constexpr std::string_view BanSql =
    "SELECT COUNT(1) AS failures FROM login_log WHERE ip = ? AND id > IFNULL((select id from "
    "login_log where ip = ? AND succeeded = 1 ORDER BY id DESC LIMIT 1), 0);";
// Same count keyed by account. Rows logged with a NULL user_id never match the equality, so
// attempts on unknown logins lock nobody.
constexpr std::string_view LockSql =
    "SELECT COUNT(1) AS failures FROM login_log WHERE user_id = ? AND id > IFNULL((select id "
    "from login_log where user_id = ? AND succeeded = 1 ORDER BY id DESC LIMIT 1), 0);";
// The placeholders are filled by position from insertParams in login(), so the two orders must
// change together.
constexpr std::string_view InsertSql = "INSERT INTO login_log (`created_at`, `user_id`, `login`, "
                                       "`ip`, `succeeded`) VALUES (?,?,?,?,?)";

// Settings of one run. Every Session keeps a reference to this object, so it must outlive the
// worker threads. The two thresholds have no command-line option.
struct Options {
    std::string Host = "127.0.0.1";
    unsigned Port = 3306;
    std::string User = "root";
    std::string Password;
    std::string Database = "qiro_qualifier";
    int Threads = 16;
    double Seconds = 10;
    long long BanThreshold = 10;
    long long LockThreshold = 3;
    std::uint64_t Seed = 7;
    std::string OnlyAddress; ///< when set, the address of every attempt
    Mix Population;
};

[[noreturn]] void usage(const char *why) {
    std::fprintf(stderr,
                 "store_limit: %s\nusage: store_limit [--host H] [--port P] [--user U] "
                 "[--password P] [--database D]\n  [--threads N] [--seconds S] [--accounts N] "
                 "[--addresses N] [--ok SHARE] [--wrong SHARE] [--seed N]\n"
                 "  [--ip ADDRESS]\n",
                 why);
    // Status 2 marks a usage error, apart from the 1 that main() returns when a run fails.
    std::exit(2);
}

// Each option takes a value, so arguments are consumed in pairs, and a repeated option keeps its
// last value.
Options parse(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc)
            usage(("missing value for " + arg).c_str());
        std::string value = argv[++i];
        if (arg == "--host")
            o.Host = value;
        else if (arg == "--port")
            o.Port = static_cast<unsigned>(std::stoul(value));
        else if (arg == "--user")
            o.User = value;
        else if (arg == "--password")
            o.Password = value;
        else if (arg == "--database")
            o.Database = value;
        else if (arg == "--threads")
            o.Threads = std::stoi(value);
        else if (arg == "--seconds")
            o.Seconds = std::stod(value);
        else if (arg == "--accounts")
            o.Population.Accounts = std::stoi(value);
        else if (arg == "--addresses")
            o.Population.Addresses = std::stoi(value);
        else if (arg == "--ok")
            o.Population.OkShare = std::stod(value);
        else if (arg == "--wrong")
            o.Population.WrongShare = std::stod(value);
        else if (arg == "--seed")
            o.Seed = std::stoull(value);
        else if (arg == "--ip")
            o.OnlyAddress = value;
        else
            usage(("unknown option " + arg).c_str());
    }
    return o;
}

/// A bound parameter or result column with the storage it points at.
struct Cell {
    long long Number = 0;
    std::string Text;
    // For a parameter, the number of bytes to send; for a result, the length that the fetch
    // reports, without the padding in Text.
    unsigned long Length = 0;
    my_bool IsNull = 0;
};

Cell textCell(std::string text) {
    Cell c;
    c.Text = std::move(text);
    return c;
}

// With isNull set, the server receives NULL and the number is ignored.
Cell numberCell(long long number, bool isNull = false) {
    Cell c;
    c.Number = number;
    c.IsNull = isNull;
    return c;
}

// The bind points into the cell, so the cell must already be in its final place and stay there,
// unchanged in size, until the statement has run. A short string keeps its bytes inside the
// object, so even moving the cell would leave the pointer behind.
MYSQL_BIND textBind(Cell &c) {
    MYSQL_BIND b{};
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = c.Text.data();
    b.buffer_length = c.Text.size();
    c.Length = c.Text.size();
    b.length = &c.Length;
    b.is_null = &c.IsNull;
    return b;
}

// The zeroed bind leaves the value signed, and the client library converts integer columns of
// other widths to 64 bits. A fixed-size type needs no length.
MYSQL_BIND numberBind(Cell &c) {
    MYSQL_BIND b{};
    b.buffer_type = MYSQL_TYPE_LONGLONG;
    b.buffer = &c.Number;
    b.is_null = &c.IsNull;
    return b;
}

/// A result column that receives text, up to 255 bytes.
MYSQL_BIND textResult(Cell &c) {
    // The buffer has to be sized before textBind(), which takes both the pointer and the capacity
    // from the string.
    c.Text.assign(256, '\0');
    MYSQL_BIND b = textBind(c);
    // A cell that no row fills then reads as empty instead of 256 bytes long.
    c.Length = 0;
    return b;
}

/// One connection of one thread; every failure is fatal to the run, as the figure would
/// otherwise count work that did not happen.
class Session {
  public:
    explicit Session(const Options &o) : o_(o), db_(mysql_init(nullptr)) {
        if (!db_)
            throw std::runtime_error("mysql_init failed");
        // The character set option takes effect only if it is set before connecting.
        mysql_options(db_, MYSQL_SET_CHARSET_NAME, "utf8");
        if (!mysql_real_connect(db_, o.Host.c_str(), o.User.c_str(), o.Password.c_str(),
                                o.Database.c_str(), o.Port, nullptr, 0))
            throw std::runtime_error(std::string("connect: ") + mysql_error(db_));
    }
    ~Session() { mysql_close(db_); }
    // A copy would close the same connection twice.
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    /// Runs one login attempt: account lookup, ban count, lock count (skipped for an
    /// unknown login or a banned address), password check, insert.
    void login(const Attempt &a) {
        bool known = a.What != Kind::Unknown;
        std::string login = known ? loginName(a.Account) : unknownLogin(a.Account);
        // No account has the password "wrong", as all of them start with "pass".
        std::string password = a.What == Kind::Ok ? passwordOf(a.Account) : "wrong";
        std::string ip = o_.OnlyAddress.empty() ? addressOf(a.Address) : o_.OnlyAddress;

        Cell name = textCell(login);
        MYSQL_BIND lookupParams[] = {textBind(name)};
        // If the lookup finds no row, id keeps its 0 and the text cells stay at length 0.
        Cell id, stored, hash, salt;
        MYSQL_BIND lookupResult[] = {numberBind(id), textResult(stored), textResult(hash),
                                     textResult(salt)};
        // Whether the account exists is decided by the table, not by the drawn kind: a login
        // missing from users is handled like an unknown one.
        bool found = run(LookupSql, lookupParams, lookupResult, 4) > 0;

        bool succeeded = false;
        // The ban test comes first and ends the decision. A banned attempt still gets its row
        // below, as a failure, so the count keeps growing.
        if (!isOver(BanSql, ip, o_.BanThreshold)) {
            // The short circuit saves the lock query when there is no account to count for.
            bool locked = found && isOver(LockSql, id.Number, o_.LockThreshold);
            if (!locked && found)
                succeeded = passHash(password, std::string(salt.Text.data(), salt.Length)) ==
                            std::string_view(hash.Text.data(), hash.Length);
        }

        Cell at = textCell(now());
        // An attempt without an account is stored with a NULL user_id, not with 0.
        Cell user = numberCell(id.Number, !found);
        Cell posted = textCell(login);
        Cell address = textCell(ip);
        Cell flag = numberCell(succeeded ? 1 : 0);
        MYSQL_BIND insertParams[] = {textBind(at), numberBind(user), textBind(posted),
                                     textBind(address), numberBind(flag)};
        run(InsertSql, insertParams, nullptr, 0);
    }

  private:
    // Both count statements name their key twice, so the same value is bound to two placeholders.
    // The key's type picks the binding at compile time: text for an address, a number for an
    // account id.
    template <typename Key> bool isOver(std::string_view sql, const Key &key, long long limit) {
        Cell first, second;
        MYSQL_BIND params[2];
        if constexpr (std::is_same_v<Key, std::string>) {
            first.Text = second.Text = key;
            params[0] = textBind(first);
            params[1] = textBind(second);
        } else {
            first.Number = second.Number = key;
            params[0] = numberBind(first);
            params[1] = numberBind(second);
        }
        Cell failures;
        MYSQL_BIND result[] = {numberBind(failures)};
        if (run(sql, params, result, 1) == 0)
            return false;
        // Reaching the limit is enough: with a limit of 10, nine earlier failures let the attempt
        // through and ten stop it.
        return (failures.IsNull ? 0 : failures.Number) >= limit;
    }

    /// Prepares, executes, reads every row and closes: the life of one statement in the
    /// service. Returns the number of rows read.
    int run(std::string_view sql, MYSQL_BIND *params, MYSQL_BIND *result, int columns) {
        MYSQL_STMT *st = mysql_stmt_init(db_);
        if (!st)
            throw std::runtime_error("mysql_stmt_init failed");
        int rows = 0;
        // The order is fixed, since parameters can be bound only once the statement is prepared.
        // Each call returns nonzero on failure, and the first one to do so ends the chain.
        if (mysql_stmt_prepare(st, sql.data(), sql.size()) || mysql_stmt_bind_param(st, params) ||
            mysql_stmt_execute(st))
            fail(st);
        // The insert yields no result set, so it passes 0 columns and skips the fetch.
        if (columns > 0) {
            if (mysql_stmt_bind_result(st, result))
                fail(st);
            // Rows are read to the end because the connection cannot take the next statement while
            // some are still pending. Each row overwrites the same cells, so the last one remains.
            for (;;) {
                int rc = mysql_stmt_fetch(st);
                if (rc == MYSQL_NO_DATA)
                    break;
                // Only 1 is an error here; a truncated column has its own return code and still
                // counts as a row.
                if (rc == 1)
                    fail(st);
                ++rows;
            }
        }
        mysql_stmt_close(st);
        return rows;
    }

    [[noreturn]] static void fail(MYSQL_STMT *st) {
        // The text belongs to the statement handle, so it is copied before the handle is closed.
        std::string message = mysql_stmt_error(st);
        mysql_stmt_close(st);
        throw std::runtime_error("statement: " + message);
    }

    /// The local wall clock with microseconds, trailing zeros dropped, as the service
    /// writes a time value.
    static std::string now() {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        std::tm tm{};
        localtime_r(&ts.tv_sec, &tm);
        char text[40];
        std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
        long micros = ts.tv_nsec / 1000;
        // Zero microseconds print no fraction at all. This also guarantees the trimming loop a
        // nonzero digit to stop at: 250000 becomes ".250000" and then ".25".
        if (micros != 0) {
            n += std::snprintf(text + n, sizeof text - n, ".%06ld", micros);
            while (text[n - 1] == '0')
                --n;
        }
        return std::string(text, n);
    }

    const Options &o_;
    MYSQL *db_;
};

} // namespace

int main(int argc, char **argv) {
    Options o = parse(argc, argv);
    // The library is initialised before any thread starts, because that step is not thread-safe.
    if (mysql_library_init(0, nullptr, nullptr))
        return 1;
    std::atomic<long> done{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false}, failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < o.Threads; ++t)
        threads.emplace_back([&, t] {
            mysql_thread_init();
            try {
                // Connecting happens before the thread reports ready, so connection setup stays
                // out of the measured time.
                Session s(o);
                // Gives each thread its own stream that repeats from run to run: with seed 7,
                // thread 0 uses 7000021 and thread 3 uses 7000024.
                Drawer draw(o.Population, o.Seed * 1000003 + static_cast<std::uint64_t>(t));
                ++ready;
                while (!go)
                    std::this_thread::yield();
                // Counted locally and added once at the end, so the threads don't contend for one
                // counter while being measured.
                long mine = 0;
                // The flag is tested between attempts, so an attempt already begun is finished and
                // counted.
                while (!stop) {
                    s.login(draw.next());
                    ++mine;
                }
                done += mine;
            } catch (const std::exception &e) {
                std::fprintf(stderr, "store_limit: %s\n", e.what());
                failed = true;
                // A thread that could not connect must still report, or main() would wait forever.
                // A failure after the start raises the count again, but nobody reads it by then.
                ++ready;
            }
            // The session's scope has ended here, so its connection closes before the thread's
            // library state goes.
            mysql_thread_end();
        });
    while (ready < o.Threads)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(o.Seconds));
    stop = true;
    for (auto &t : threads)
        t.join();
    // Taken after the joins, so the time covers the last attempts that done includes.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    mysql_library_end();
    // One failed thread voids the run: no rate is printed.
    if (failed)
        return 1;
    std::printf("logins=%ld seconds=%.3f rate=%.1f\n", done.load(), seconds,
                static_cast<double>(done.load()) / seconds);
    return 0;
}
