#include "store/store.hpp"

#include "store/connection.hpp"
#include "store/cursor.hpp"
#include "store/observer.hpp"

#include <cstdio>
#include <ctime>

namespace qiro::store {

namespace {

constexpr text::ErrorText<Errc> Texts[] = {
    {Errc::NoRows, "no rows in result set"},
    {Errc::BrokenConnection, "invalid connection"},
    {Errc::ConnectFailed, "cannot connect to the database server"},
    {Errc::Server, "server error"},
    {Errc::Argument, "argument cannot be sent"},
    {Errc::Conversion, "value does not fit its destination"},
    {Errc::ColumnCount, "number of destinations differs from the number of columns"},
    {Errc::ResultFinished, "result is finished"},
    {Errc::PoolExhausted, "no database connection free in time"},
};

// Operations are attempted at most this many times when connections turn out broken.
constexpr int MaxAttempts = 10;

// Whether another try fits before the calling thread's deadline.
bool timeRemains() { return timeLeft() > std::chrono::steady_clock::duration::zero(); }

// The failure of an operation none of whose tries sent its statement: the connections
// broke before it could be sent (the server took each one and dropped it), so to the
// caller the database could not be reached, and nothing can have been carried out.
Error unreachable(Error last) {
    if (last == Errc::BrokenConnection)
        last.Code = make_error_code(Errc::ConnectFailed);
    return last;
}

// Tells start whether it may repeat a statement after a broken connection: Query is repeated even
// when it was sent, Execute only while executeSent is still false. A statement that changes data
// must therefore go as Execute.
enum class Kind { Execute, Query };

/// Runs the statement on a pooled connection, starting again on another connection
/// while connections turn out broken. On success \p conn and \p cursor hold the answer.
Error start(Pool &pool, Kind kind, std::string_view sql, std::initializer_list<Arg> args,
            std::unique_ptr<Connection> &conn, std::unique_ptr<Cursor> &cursor) {
    Error last;
    bool sent = false;
    for (int attempt = 0; attempt < MaxAttempts && (attempt == 0 || timeRemains()); ++attempt) {
        if (Error e = pool.take(conn)) {
            if (e != Errc::BrokenConnection) {
                return e;
            }
            last = std::move(e);
            continue;
        }
        bool executeSent = false;
        Error e = Cursor::open(*conn, sql, args, executeSent, cursor);
        if (!e) {
            return {};
        }
        sent = sent || executeSent;
        cursor.reset();
        bool broken = conn->Broken;
        pool.give(std::move(conn));
        // An execute that may have reached the server is not sent again: a repeat could
        // record the same thing twice.
        if (!broken || e != Errc::BrokenConnection || (kind == Kind::Execute && executeSent)) {
            return e;
        }
        last = std::move(e);
    }
    return sent ? last : unreachable(std::move(last));
}

// Stores the current row of \p cursor, one destination per column, in column order.
Error scanRow(Cursor &cursor, std::initializer_list<Dest> dests) {
    std::size_t n = cursor.columns();
    // Checked before the first read, so a wrong count writes to no destination. A read that fails
    // later leaves the earlier columns already stored.
    if (dests.size() != n) {
        return fail(Errc::ColumnCount, "expected " + std::to_string(n) + " destinations, got " +
                                           std::to_string(dests.size()));
    }
    std::size_t i = 0;
    for (const Dest &d : dests) {
        if (Error e = cursor.read(i++, d)) {
            return e;
        }
    }
    return {};
}

// The first row of \p cursor into \p dests (NoRows when there is none). The further rows
// are read and discarded; a failure then is the outcome, although the destinations have
// been written.
Error readOneRow(Cursor &cursor, std::initializer_list<Dest> dests) {
    Error outcome;
    int r = cursor.fetch(outcome);
    if (r > 0) {
        outcome = scanRow(cursor, dests);
    } else if (r == 0) {
        outcome = fail(Errc::NoRows, "no rows in result set");
    }
    Error finished = cursor.finish();
    // Marks a row that was read and stored before finish failed. When the fetch or the scan
    // failed, that earlier failure is returned instead and the mark stays unset.
    if (!outcome && finished && r > 0)
        finished.AfterRow = true;
    return outcome ? outcome : finished;
}
// Runs a statement on a pooled connection and reads its first row into \p dests.
Error oneRow(Pool &pool, Kind kind, std::string_view sql, std::initializer_list<Arg> args,
             std::initializer_list<Dest> dests) {
    std::unique_ptr<Connection> conn;
    std::unique_ptr<Cursor> cursor;
    // Only the opening is retried, in start. A connection that breaks later, while the row is
    // read, fails the operation for either kind.
    if (Error e = start(pool, kind, sql, args, conn, cursor)) {
        return e;
    }
    Error e = readOneRow(*cursor, dests);
    cursor.reset();
    pool.give(std::move(conn));
    return e;
}
} // namespace

const std::error_category &storeCategory() {
    static constinit const text::ErrorCategory<Errc> category{"store", Texts,
                                                              "unknown store error"};
    return category;
}

// Found by std::error_code through the is_error_code_enum specialisation in the header; comparing
// an Error with an Errc also goes through it.
std::error_code make_error_code(Errc e) { return {static_cast<int>(e), storeCategory()}; }

std::string formatTime(Time t) {
    using namespace std::chrono;
    // floor rounds towards the past, also before 1970: half a microsecond before the epoch becomes
    // -1, not 0.
    auto micros = floor<microseconds>(t.time_since_epoch()).count();
    auto secs = micros / 1000000;
    auto frac = micros % 1000000;
    // Division truncates towards zero, so a time before the epoch can leave a negative fraction.
    // For -1500000 micros, secs is -1 and frac -500000; borrowing a second gives -2 and 500000.
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm local{};
    // Fills a tm owned by this call, where localtime would use a buffer shared between threads.
    localtime_r(&tt, &local);
    char buf[48];
    int n =
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string out(buf, static_cast<std::size_t>(n));
    if (frac == 0) {
        return out;
    }
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac));
    std::string fraction(buf);
    // A fraction of 120000 is written as ".120000" and cut to ".12". The loop stops before the
    // point because frac is not zero here.
    while (fraction.back() == '0') {
        fraction.pop_back();
    }
    return out + fraction;
}

// State behind a Rows. A set Cur means the result is unfinished; Owner is a borrowed pointer to
// the pool of the Db and stays null when opening failed.
struct Rows::Impl {
    Pool *Owner = nullptr;
    std::unique_ptr<Connection> Conn;
    std::unique_ptr<Cursor> Cur;
    bool HasRow = false;
    Error Failure;

    bool finished() const { return !Cur; }

    // Releases the statement and gives the connection back; the failure met, if any.
    Error finish() {
        Error e;
        if (Cur) {
            e = Cur->finish();
            Cur.reset();
        }
        HasRow = false;
        // next and close call finish only while Cur is set, so the connection is given back once.
        if (Owner) {
            Owner->give(std::move(Conn));
        }
        return e;
    }
};

Rows::Rows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Rows::Rows(Rows &&) noexcept = default;
// The result held so far is closed first, which releases its connection. Without the self test,
// assigning a Rows to itself would finish it.
Rows &Rows::operator=(Rows &&other) noexcept {
    if (this != &other) {
        close();
        impl_ = std::move(other.impl_);
    }
    return *this;
}
Rows::~Rows() { close(); }

bool Rows::next() {
    // impl_ is null once the Rows has been moved from; such an object acts as a finished result.
    if (!impl_ || impl_->finished()) {
        return false;
    }
    Error e;
    int r = impl_->Cur->fetch(e);
    if (r > 0) {
        impl_->HasRow = true;
        return true;
    }
    // A failure of fetch takes precedence over one met by finish. After a plain end, a failure of
    // finish is what err reports.
    impl_->Failure = std::move(e);
    Error f = impl_->finish();
    if (!impl_->Failure) {
        impl_->Failure = std::move(f);
    }
    return false;
}

Error Rows::scan(std::initializer_list<Dest> dests) {
    // HasRow is false until next has answered true, so a scan before the first next is refused
    // too.
    if (!impl_ || impl_->finished() || !impl_->HasRow) {
        return fail(Errc::ResultFinished, "no current row");
    }
    return scanRow(*impl_->Cur, dests);
}

void Rows::close() {
    if (impl_ && !impl_->finished()) {
        impl_->finish();
    }
}

// Holds what query or next recorded; a failure met inside close is not kept here.
Error Rows::err() const { return impl_ ? impl_->Failure : Error{}; }

namespace {
// Times one operation of a Db for its observer, when it has one.
class Timing {
  public:
    // Construct it before a connection is taken, so that the wait is counted. Without an observer
    // the clock is not read.
    Timing(Observer *observer, Operation op) : observer_(observer), op_(op) {
        if (observer_)
            start_ = std::chrono::steady_clock::now();
    }
    // Passes the outcome through so that it can wrap a return value. Nothing is reported on
    // destruction, so each return path of an operation has to call it once.
    Error done(Error e) const {
        if (observer_)
            observer_->operationEnded(op_, e, std::chrono::steady_clock::now() - start_);
        return e;
    }

  private:
    Observer *observer_;
    Operation op_;
    std::chrono::steady_clock::time_point start_;
};
} // namespace

Db::Db(Config config) : pool_(std::make_unique<Pool>(std::move(config))) {}

Db::~Db() = default;

Error Db::exec(std::string_view sql, std::initializer_list<Arg> args) {
    Timing timing(observer_, Operation::Exec);
    std::unique_ptr<Connection> conn;
    std::unique_ptr<Cursor> cursor;
    if (Error e = start(*pool_, Kind::Execute, sql, args, conn, cursor)) {
        return timing.done(std::move(e));
    }
    // A statement can still fail while the rest of its reply is read, so the result of finish is
    // the outcome of exec.
    Error e = cursor->finish();
    cursor.reset();
    pool_->give(std::move(conn));
    return timing.done(std::move(e));
}

Error Db::queryRow(std::string_view sql, std::initializer_list<Arg> args,
                   std::initializer_list<Dest> dests) {
    Timing timing(observer_, Operation::QueryRow);
    return timing.done(oneRow(*pool_, Kind::Query, sql, args, dests));
}

Error Db::modifyRow(std::string_view sql, std::initializer_list<Arg> args,
                    std::initializer_list<Dest> dests) {
    Timing timing(observer_, Operation::ModifyRow);
    return timing.done(oneRow(*pool_, Kind::Execute, sql, args, dests));
}

Rows Db::query(std::string_view sql, std::initializer_list<Arg> args, Error &err) {
    Timing timing(observer_, Operation::Query);
    auto impl = std::make_unique<Rows::Impl>();
    // start runs before done is entered, so the reported time covers the opening but not the
    // reading of rows.
    err = timing.done(start(*pool_, Kind::Query, sql, args, impl->Conn, impl->Cur));
    if (err) {
        impl->Failure = err;
        return Rows(std::move(impl));
    }
    // Set only on success: after a failure start has left no cursor, so the result already counts
    // as finished and has nothing to give back.
    impl->Owner = pool_.get();
    return Rows(std::move(impl));
}

Error Pinned::exec(std::string_view sql, std::initializer_list<Arg> args, std::int64_t *affected) {
    bool executeSent = false;
    std::unique_ptr<Cursor> cursor;
    if (Error e = Cursor::open(conn_, sql, args, executeSent, cursor)) {
        return e;
    }
    // The reply has to be finished before ROW_COUNT() can be sent on the same connection.
    if (Error e = cursor->finish()) {
        return e;
    }
    if (affected == nullptr) {
        return {};
    }
    // ROW_COUNT() belongs to the connection, so it reads the statement just run.
    return queryRow("SELECT ROW_COUNT()", {}, {affected});
}

Error Pinned::queryRow(std::string_view sql, std::initializer_list<Arg> args,
                       std::initializer_list<Dest> dests) {
    bool executeSent = false;
    std::unique_ptr<Cursor> cursor;
    if (Error e = Cursor::open(conn_, sql, args, executeSent, cursor)) {
        return e;
    }
    return readOneRow(*cursor, dests);
}

bool Pinned::broken() const { return conn_.Broken; }

void Pinned::markBroken() { conn_.Broken = true; }

namespace {
Error runPinned(Pool &pool, const std::function<Error(Pinned &)> &body) {
    std::unique_ptr<Connection> conn;
    Error e;
    // Only the connection itself may be taken again: once the body has begun, a repeat
    // could apply part of it twice.
    for (int attempt = 0; attempt < MaxAttempts && (attempt == 0 || timeRemains()); ++attempt) {
        e = pool.take(conn);
        if (e != Errc::BrokenConnection) {
            break;
        }
    }
    if (e) {
        return unreachable(std::move(e));
    }
    Pinned held(*conn);
    e = body(held);
    pool.give(std::move(conn));
    return e;
}
} // namespace

Error Db::pinned(const std::function<Error(Pinned &)> &body) {
    Timing timing(observer_, Operation::Pinned);
    return timing.done(runPinned(*pool_, body));
}

Error Db::transaction(const std::function<Error(Pinned &)> &body) {
    Timing timing(observer_, Operation::Transaction);
    return timing.done(runPinned(*pool_, [&](Pinned &tx) {
        // When the start fails, the body is not run and there is nothing to roll back.
        if (Error e = tx.exec("START TRANSACTION")) {
            return e;
        }
        if (Error e = body(tx)) {
            // ROLLBACK is skipped on a broken connection. Its own failure only marks the
            // connection; the caller still gets the failure of the body.
            if (!tx.broken() && tx.exec("ROLLBACK")) {
                // A connection left inside a transaction must not serve anyone else.
                tx.markBroken();
            }
            return e;
        }
        // The body's success is not yet the outcome: a failed COMMIT is returned as the failure of
        // the transaction.
        return tx.exec("COMMIT");
    }));
}

std::chrono::seconds Db::lockWait() const { return pool_->config().LockWait; }

namespace {
// The deadline of the calling thread's open DeadlineScope; max() when there is none.
thread_local std::chrono::steady_clock::time_point threadDeadline =
    std::chrono::steady_clock::time_point::max();
} // namespace

DeadlineScope::DeadlineScope(std::chrono::steady_clock::time_point end)
    : previous_(threadDeadline) {
    threadDeadline = end;
}

DeadlineScope::~DeadlineScope() { threadDeadline = previous_; }

namespace {
// The reason of the calling thread's open RefusalScope; null when there is none.
thread_local const std::string *threadRefusal = nullptr;
} // namespace

RefusalScope::RefusalScope(std::string reason)
    : reason_(std::move(reason)), previous_(threadRefusal) {
    threadRefusal = &reason_;
}

RefusalScope::~RefusalScope() { threadRefusal = previous_; }

const std::string *refusalReason() { return threadRefusal; }

std::chrono::steady_clock::duration timeLeft() {
    if (threadDeadline == std::chrono::steady_clock::time_point::max())
        return std::chrono::steady_clock::duration::max();
    auto left = threadDeadline - std::chrono::steady_clock::now();
    return left > std::chrono::steady_clock::duration::zero()
               ? left
               : std::chrono::steady_clock::duration::zero();
}

std::size_t Db::openConnections() const { return pool_->open(); }

std::size_t Db::idleConnections() const { return pool_->idle(); }

std::uint64_t Db::connectionsOpened() const { return pool_->opened(); }

std::uint64_t Db::statementsPrepared() const { return pool_->prepared(); }

} // namespace qiro::store
