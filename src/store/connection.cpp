#include "store/connection.hpp"

#include "text/time_text.hpp"

#include <errmsg.h>
#include <mysqld_error.h>

#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace qiro::store {

namespace {

// The client library keeps process-wide state that must be set up before threads use it.
void initLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

bool isBrokenCode(unsigned int code) {
    switch (code) {
    // The server closes the socket after sending these to a connection.
    case ER_SERVER_SHUTDOWN:
    case ER_ABORTING_CONNECTION:
    case ER_NET_READ_ERROR:
    case ER_NET_READ_INTERRUPTED:
    case ER_NET_ERROR_ON_WRITE:
    case ER_NET_WRITE_INTERRUPTED:
    case ER_NEW_ABORTING_CONNECTION:
    case ER_CONNECTION_KILLED:
        return true;
    case CR_PARAMS_NOT_BOUND:
    case CR_INVALID_PARAMETER_NO:
    case CR_INVALID_BUFFER_USE:
    case CR_UNSUPPORTED_PARAM_TYPE:
    case CR_NET_PACKET_TOO_LARGE:
        return false;
    default:
        // Every other client-side failure leaves the connection in an unknown state.
        return code >= CR_MIN_ERROR;
    }
}

bool isArgumentCode(unsigned int code) {
    return code == CR_PARAMS_NOT_BOUND || code == CR_INVALID_PARAMETER_NO ||
           code == CR_INVALID_BUFFER_USE || code == CR_UNSUPPORTED_PARAM_TYPE ||
           code == CR_NET_PACKET_TOO_LARGE;
}

std::string errorText(unsigned int code, const char *text) {
    return "Error " + std::to_string(code) + ": " + (text ? text : "");
}

// Port text as the settings carry it: decimal digits only, 1 to 65535.
bool parsePort(const std::string &text, unsigned int &port) {
    if (text.empty() || text.size() > 5) {
        return false;
    }
    const char *end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, port);
    return ec == std::errc() && p == end && port >= 1 && port <= 65535 && text[0] != '+';
}

// Reads max_allowed_packet: the one statement a new connection runs before its first use.
Error readMaxPacket(Connection &conn) {
    static constexpr std::string_view sql = "SELECT @@max_allowed_packet";
    MYSQL *m = conn.Handle;
    if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
        return clientError(conn, mysql_errno(m), mysql_error(m), QIRO_STORE_PLACE);
    }
    MYSQL_RES *res = mysql_store_result(m);
    if (!res) {
        return clientError(conn, mysql_errno(m), mysql_error(m), QIRO_STORE_PLACE);
    }
    MYSQL_ROW row = mysql_fetch_row(res);
    unsigned long long value = 0;
    bool ok = false;
    if (row && row[0]) {
        unsigned long len = mysql_fetch_lengths(res)[0];
        auto [p, ec] = std::from_chars(row[0], row[0] + len, value);
        ok = ec == std::errc() && p == row[0] + len && value > 1;
    }
    mysql_free_result(res);
    if (!ok) {
        conn.Broken = true;
        return fail(Errc::ConnectFailed, "unreadable max_allowed_packet");
    }
    conn.MaxPacket = static_cast<std::size_t>(value - 1);
    return {};
}

} // namespace

std::string place(const char *file, int line) {
    std::string_view f(file);
    if (auto slash = f.rfind('/'); slash != std::string_view::npos) {
        f.remove_prefix(slash + 1);
    }
    return std::string(f) + ":" + std::to_string(line);
}

void logBroken(std::string_view where, std::string_view text) {
    std::string line = "[MySQL] ";
    line.append(text::formatLocalTime(std::time(nullptr), '/'))
        .append(" ")
        .append(where)
        .append(": ")
        .append(text)
        .append("\n");
    // One write per line, so lines of concurrent threads never interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

Connection::~Connection() {
    // Closing a statement of a broken connection sends nothing that could block: the
    // client only frees it.
    for (auto &[text, stmt] : Kept) {
        mysql_stmt_close(stmt);
    }
    if (Handle) {
        mysql_close(Handle);
    }
}

Error clientError(Connection &conn, unsigned int code, const char *text, std::string_view where) {
    std::string message = errorText(code, text);
    if (isBrokenCode(code)) {
        conn.Broken = true;
        logBroken(where, text ? text : "");
        return fail(Errc::BrokenConnection, std::move(message));
    }
    if (isArgumentCode(code)) {
        // A packet the server would not take leaves the exchange half done.
        conn.Broken = conn.Broken || code == CR_NET_PACKET_TOO_LARGE;
        return fail(Errc::Argument, std::move(message));
    }
    Error e = fail(Errc::Server, std::move(message));
    e.ServerErrno = code;
    return e;
}

Error openConnection(const Config &config, std::unique_ptr<Connection> &out) {
    initLibrary();
    unsigned int port = 0;
    if (!parsePort(config.Port, port)) {
        return fail(Errc::ConnectFailed, "invalid port \"" + config.Port + "\"");
    }
    MYSQL *m = mysql_init(nullptr);
    if (!m) {
        return fail(Errc::ConnectFailed, "out of memory");
    }
    auto conn = std::make_unique<Connection>(m, 0);
    conn->ReuseStatements = config.ReuseStatements;
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    my_bool off = 0;
    unsigned int noInfile = 0;
    unsigned long readLimit = 1024UL * 1024 * 1024;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(m, MYSQL_OPT_RECONNECT, &off);
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &off);
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
    mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &noInfile);
    mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &readLimit);
    // Four bytes a character, so that no character is replaced on the way in or out.
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_optionsv(m, MYSQL_DEFAULT_AUTH, "mysql_native_password");
    // Opening takes no longer than the operation's deadline leaves (whole seconds, at
    // least one); without one, as long as the system's own connect takes.
    if (auto left = timeLeft(); left != std::chrono::steady_clock::duration::max()) {
        auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
        unsigned int connectTimeout = static_cast<unsigned int>(
            std::clamp<long long>(static_cast<long long>(seconds), 1, 3600));
        mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    }
    std::string init;
    if (config.LockWait.count() > 0) {
        std::string n = std::to_string(config.LockWait.count());
        init = "innodb_lock_wait_timeout = " + n + ", lock_wait_timeout = " + n;
    }
    if (config.CausalReads)
        init += std::string(init.empty() ? "" : ", ") + "wsrep_sync_wait = 1";
    if (!init.empty()) {
        init = "SET SESSION " + init;
        mysql_optionsv(m, MYSQL_INIT_COMMAND, init.c_str());
    }
    if (!mysql_real_connect(m, config.Host.c_str(), config.User.c_str(), config.Password.c_str(),
                            config.Database.c_str(), port, nullptr, 0)) {
        unsigned int code = mysql_errno(m);
        // The server took the connection and dropped it during the handshake: broken,
        // as any later exchange would be. Refused, unknown host, refused login: failed.
        if (code == CR_SERVER_LOST || code == CR_SERVER_GONE_ERROR || code == CR_MALFORMED_PACKET ||
            code == CR_SERVER_LOST_EXTENDED || code == ER_CONNECTION_KILLED ||
            code == ER_SERVER_SHUTDOWN) {
            return clientError(*conn, code, mysql_error(m), QIRO_STORE_PLACE);
        }
        return fail(Errc::ConnectFailed, errorText(code, mysql_error(m)));
    }
    int one = 1;
    setsockopt(static_cast<int>(mysql_get_socket(m)), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    if (Error e = readMaxPacket(*conn)) {
        return e;
    }
    out = std::move(conn);
    return {};
}

Pool::Pool(Config config) : config_(std::move(config)) {}

Pool::~Pool() = default;

Error Pool::take(std::unique_ptr<Connection> &out) {
    {
        std::unique_lock lock(mu_);
        if (const std::string *refused = refusalReason()) {
            ++timeouts_;
            return fail(Errc::PoolExhausted, *refused);
        }
        // A connection is free when one is idle or the limit leaves room for a new one.
        // The operation's deadline, when it has one, shortens the wait.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::min<std::chrono::steady_clock::duration>(config_.Wait, timeLeft()));
        bool free = freed_.wait_for(lock, wait,
                                    [this] { return !idle_.empty() || open_ < config_.MaxOpen; });
        if (!free) {
            ++timeouts_;
            return fail(Errc::PoolExhausted, "no database connection became free within " +
                                                 std::to_string(wait.count()) + " ms (" +
                                                 std::to_string(config_.MaxOpen) +
                                                 " open, all in use)");
        }
        if (!idle_.empty()) {
            out = std::move(idle_.back());
            idle_.pop_back();
            return {};
        }
        // The place is taken before the connection exists, so that concurrent openings
        // never pass the limit.
        ++open_;
    }
    Error e = openConnection(config_, out);
    if (e) {
        out.reset();
        release();
        return e;
    }
    opened_.fetch_add(1, std::memory_order_relaxed);
    out->Prepares = &prepared_;
    return {};
}

void Pool::release() {
    {
        std::lock_guard lock(mu_);
        --open_;
    }
    freed_.notify_one();
}

void Pool::give(std::unique_ptr<Connection> conn) {
    if (!conn) {
        return;
    }
    {
        std::lock_guard lock(mu_);
        if (!conn->Broken && idle_.size() < config_.MaxIdle) {
            idle_.push_back(std::move(conn));
            freed_.notify_one();
            return;
        }
    }
    // Closing talks to the server, so it happens outside the lock.
    conn.reset();
    release();
}

std::uint64_t Pool::opened() const { return opened_.load(std::memory_order_relaxed); }

std::uint64_t Pool::prepared() const { return prepared_.load(std::memory_order_relaxed); }

std::uint64_t Pool::timeouts() const {
    std::lock_guard lock(mu_);
    return timeouts_;
}

std::size_t Pool::open() const {
    std::lock_guard lock(mu_);
    return open_;
}

std::size_t Pool::idle() const {
    std::lock_guard lock(mu_);
    return idle_.size();
}

} // namespace qiro::store
