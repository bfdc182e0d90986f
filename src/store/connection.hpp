#pragma once

// One client connection to the server, how client errors are classified, and the pool.

#include "store/store.hpp"

#include <mysql.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace qiro::store {

/// An Error of kind \p code with \p message.
inline Error fail(Errc code, std::string message) {
    return Error{make_error_code(code), std::move(message)};
}

/// The text of a place in this layer, for the broken-connection line.
#define QIRO_STORE_PLACE qiro::store::place(__FILE__, __LINE__)
std::string place(const char *file, int line);

/// Writes the one standard-error line of a broken connection:
/// "[MySQL] YYYY/MM/DD HH:MM:SS <where>: <text>".
void logBroken(std::string_view where, std::string_view text);

/// An open connection, used by one operation at a time.
class Connection {
  public:
    explicit Connection(MYSQL *handle, std::size_t maxPacket)
        : Handle(handle), MaxPacket(maxPacket) {}
    /// Closes the kept statements, then the connection.
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    MYSQL *Handle;
    /// The largest packet this connection sends: one less than the server's limit.
    std::size_t MaxPacket;
    /// Set once a failure showed that the connection can no longer be used.
    bool Broken = false;
    /// Whether statements are kept for reuse (Config::ReuseStatements).
    bool ReuseStatements = false;
    /// Prepared statements kept for reuse, by their text; at most MaxKeptStatements. A
    /// statement in use is taken out, so that it has one user at a time.
    std::unordered_map<std::string, MYSQL_STMT *> Kept;
    static constexpr std::size_t MaxKeptStatements = 64;
    /// Counts the statements prepared on this connection (the pool's figure); may be null.
    std::atomic<std::uint64_t> *Prepares = nullptr;
};

/// Turns the client's last failure on \p handle into an Error. A broken connection is
/// reported as Errc::BrokenConnection, logged at \p where, and marks \p conn broken.
Error clientError(Connection &conn, unsigned int code, const char *text, std::string_view where);

/// Opens a connection with \p config. Errc::ConnectFailed when it cannot be opened (bad
/// port, refused, name unknown, refused login); Errc::BrokenConnection (logged) when the
/// server dropped it during the handshake, which the caller may retry.
Error openConnection(const Config &config, std::unique_ptr<Connection> &out);

/// Idle connections, most recently returned last in the vector, and the open count,
/// which never exceeds Config::MaxOpen.
class Pool {
  public:
    explicit Pool(Config config);
    ~Pool();

    /// The idle connection returned last, else a new one while fewer than MaxOpen are
    /// open, else the first to become free within Config::Wait. The opening error, or
    /// Errc::PoolExhausted when none became free in time.
    Error take(std::unique_ptr<Connection> &out);
    /// Takes back a connection whose operation is complete: drops it when broken, keeps
    /// it while fewer than MaxIdle are idle, closes it otherwise.
    void give(std::unique_ptr<Connection> conn);

    std::size_t open() const;
    std::size_t idle() const;
    /// Connections opened since the pool was made, and takes that waited in vain.
    std::uint64_t opened() const;
    /// Statements prepared on its connections since the pool was made.
    std::uint64_t prepared() const;
    std::uint64_t timeouts() const;
    const Config &config() const { return config_; }

  private:
    /// Gives up one place of the open count and wakes a waiting take.
    void release();

    const Config config_;
    mutable std::mutex mu_;
    std::condition_variable freed_;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::size_t open_ = 0;
    std::uint64_t timeouts_ = 0;
    std::atomic<std::uint64_t> opened_{0};
    std::atomic<std::uint64_t> prepared_{0};
};

} // namespace qiro::store
