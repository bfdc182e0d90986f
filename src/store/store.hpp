#pragma once

// The MariaDB handle: settings, pooled connections, prepared statements, results.

#include "text/failure.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace qiro::store {

/// Error kinds of the store layer.
enum class Errc {
    NoRows = 1,       ///< a single-row query matched nothing (not a failure)
    BrokenConnection, ///< socket read/write failed, stream ended, malformed packet, closed
    ConnectFailed,    ///< a connection could not be opened
    Server,           ///< the server answered an error to the statement
    Argument,         ///< an argument could not be sent
    Conversion,       ///< a value does not fit its destination (NULL included)
    ColumnCount,      ///< number of destinations differs from the number of columns
    ResultFinished,   ///< reading a row from a finished result
    PoolExhausted,    ///< every connection stayed in use for the whole wait
};
const std::error_category &storeCategory();
std::error_code make_error_code(Errc e);

/// An outcome: no code on success. The message carries the server's or client's detail.
struct Error : text::Failure {
    Error() = default;
    /// Written {code, message} or {code, message, server's number}, as the layers above do.
    Error(std::error_code code, std::string message, unsigned int serverErrno = 0,
          bool afterRow = false)
        : Failure{code, std::move(message)}, ServerErrno(serverErrno), AfterRow(afterRow) {}

    /// The server's error number of an Errc::Server failure (e.g. 1213, a deadlock).
    unsigned int ServerErrno = 0;
    /// Set when the failure came after the statement's row had been read (the server
    /// failed at the end of the statement, at its commit): the statement may have been
    /// carried out all the same, so it must not be sent again.
    bool AfterRow = false;
};

/// A time value: an instant; always shown and written in the process's local zone.
using Time = std::chrono::system_clock::time_point;

/// A signed 64-bit value with a presence mark.
struct NullableInt {
    std::int64_t Value = 0;
    bool Valid = false;
};

/// The SQL NULL argument.
struct Null {};

/// One statement argument.
using Arg = std::variant<Null, std::int64_t, std::string_view, NullableInt, Time>;

/// One destination of a result column.
using Dest = std::variant<std::int64_t *, std::string *, Time *, NullableInt *>;

/// Connection settings, handed to the client as separate parameters.
struct Config {
    std::string User = "root";
    std::string Password;
    std::string Host = "localhost";
    std::string Port = "3306"; ///< as text; parsed at first use
    std::string Database = "qiro_qualifier";
    /// At most this many connections are open at once.
    std::size_t MaxOpen = 32;
    /// Connections kept idle for reuse, at most MaxOpen.
    std::size_t MaxIdle = 32;
    /// How long an operation waits for a connection when MaxOpen are in use.
    std::chrono::milliseconds Wait{60000};
    /// Keep each connection's prepared statements for the next execution of the same text
    /// instead of preparing and closing them around every execution.
    bool ReuseStatements = false;
    /// How long one statement waits for a row lock or a table's metadata lock before it
    /// fails (innodb_lock_wait_timeout and lock_wait_timeout of every session opened);
    /// zero leaves the server's own settings.
    std::chrono::seconds LockWait{0};
    /// Every session opened waits, before each read, until its node has applied every
    /// write the cluster committed before the read began (wsrep_sync_wait = 1): a standby
    /// of a Galera cluster then reads what the writer committed. No effect on a server
    /// outside a cluster.
    bool CausalReads = false;
};

/// While one is open, the operations of the calling thread end by \p end: a wait for a
/// free connection or a connection's opening takes no longer than the time left, and
/// connections that turn out broken are not tried again past it. Scopes nest: the inner
/// one holds while it is open. The time an operation may take is otherwise unbounded.
class DeadlineScope {
  public:
    explicit DeadlineScope(std::chrono::steady_clock::time_point end);
    ~DeadlineScope();
    DeadlineScope(const DeadlineScope &) = delete;
    DeadlineScope &operator=(const DeadlineScope &) = delete;

  private:
    std::chrono::steady_clock::time_point previous_;
};

/// The time left before the calling thread's deadline (zero once it has passed), or
/// duration::max() when no DeadlineScope is open.
std::chrono::steady_clock::duration timeLeft();

/// While one is open, every operation of the calling thread that needs a connection fails
/// at once with Errc::PoolExhausted and \p reason as its message, as when none became free
/// in time: none waits, none is taken. For work that may not wait where it runs. Scopes
/// nest: the inner one holds while it is open.
class RefusalScope {
  public:
    explicit RefusalScope(std::string reason);
    ~RefusalScope();
    RefusalScope(const RefusalScope &) = delete;
    RefusalScope &operator=(const RefusalScope &) = delete;

  private:
    std::string reason_;
    const std::string *previous_;
};

/// The reason of the calling thread's open RefusalScope, or null when there is none.
const std::string *refusalReason();

class Connection;
class Pool;
class Observer;

/// An open multi-row result. Holds its connection until finished.
class Rows {
  public:
    Rows(Rows &&) noexcept;
    Rows &operator=(Rows &&) noexcept;
    ~Rows();
    /// True when a next row is ready; false at the end or on a failure, and then the
    /// result is finished at once and its connection released.
    bool next();
    /// Stores the current row into \p dests, one per column.
    Error scan(std::initializer_list<Dest> dests);
    /// Finishes the result if not finished yet; a second close does nothing.
    void close();
    /// After next() answered false: the failure that stopped it, or none.
    Error err() const;

    struct Impl;
    explicit Rows(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

/// Statements run on one held connection, handed to the body of Db::pinned and
/// Db::transaction: what one statement leaves on the connection (a temporary table, an
/// open transaction) is there for the next. Nothing is retried: a broken connection
/// fails the statement.
class Pinned {
  public:
    /// Runs a statement that returns no rows; \p affected, when given, receives the number
    /// of rows it changed. The statement's failure otherwise.
    Error exec(std::string_view sql, std::initializer_list<Arg> args = {},
               std::int64_t *affected = nullptr);
    /// Stores the first row into \p dests; Errc::NoRows when there is none.
    Error queryRow(std::string_view sql, std::initializer_list<Arg> args,
                   std::initializer_list<Dest> dests);

    /// Whether a failure showed that the connection can no longer be used.
    bool broken() const;
    /// Drops the connection after the body instead of keeping it for reuse.
    void markBroken();

    explicit Pinned(Connection &conn) : conn_(conn) {}

  private:
    Connection &conn_;
};

/// The store handle: safe for concurrent use by any number of threads.
class Db {
  public:
    /// Creates the handle without contacting the server or examining the settings.
    explicit Db(Config config);
    ~Db();
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;

    /// Runs a statement that returns no rows.
    Error exec(std::string_view sql, std::initializer_list<Arg> args = {});
    /// Stores the first row into \p dests; Errc::NoRows when there is none.
    Error queryRow(std::string_view sql, std::initializer_list<Arg> args,
                   std::initializer_list<Dest> dests);
    /// Runs a statement that changes data and answers one row (a stored function's
    /// result), into \p dests. Like exec, it is never sent twice: a connection that
    /// breaks once it may have reached the server fails the operation.
    Error modifyRow(std::string_view sql, std::initializer_list<Arg> args,
                    std::initializer_list<Dest> dests);
    /// Opens a multi-row result; on failure \p err is set and the result is finished.
    Rows query(std::string_view sql, std::initializer_list<Arg> args, Error &err);

    /// Runs \p body on one connection between START TRANSACTION and COMMIT. When the body
    /// returns a failure the transaction is rolled back and that failure comes back; else
    /// the failure of opening the connection, of the start or of the commit, if any.
    Error transaction(const std::function<Error(Pinned &)> &body);
    /// Runs \p body with one connection held for all its statements, each committed on its
    /// own. The body's failure, else that of opening the connection.
    Error pinned(const std::function<Error(Pinned &)> &body);

    /// Tells \p observer (may be null; it must outlive the handle) of every operation
    /// from now on. Call before the handle is shared between threads.
    void setObserver(Observer *observer) { observer_ = observer; }

    /// Config::LockWait of the handle.
    std::chrono::seconds lockWait() const;

    /// Bookkeeping for tests: connections open now, and idle in the pool.
    std::size_t openConnections() const;
    std::size_t idleConnections() const;
    /// Connections opened since the handle was made.
    std::uint64_t connectionsOpened() const;
    /// Statements prepared since the handle was made (none for a kept statement's reuse).
    std::uint64_t statementsPrepared() const;

  private:
    std::unique_ptr<Pool> pool_;
    Observer *observer_ = nullptr;
};

/// Writes \p t as local time "YYYY-MM-DD HH:MM:SS[.ffffff]", trailing zeros of the
/// fraction removed, no point on a whole second, below a microsecond dropped.
std::string formatTime(Time t);

} // namespace qiro::store

template <> struct std::is_error_code_enum<qiro::store::Errc> : std::true_type {};
