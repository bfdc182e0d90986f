/*
 * Runs one SQL statement on a connection and hands out its rows, each column converted to the type
 * the caller asks for. Cursor::open sends a statement without arguments as a plain text query and
 * one with arguments as a server-side prepared statement. Both cursors are driven alike: fetch
 * moves to the next row, read wraps a column in a Value and passes it to convert, and finish
 * drains unread rows and frees the result. Rows are streamed, so a cursor must be finished or
 * destroyed before its connection runs another statement.
 */
#include "store/cursor.hpp"

#include <charconv>
#include <ctime>
#include <limits>

namespace qiro::store {

namespace {

// The types that bindResults binds to a 64-bit integer. Decimal and floating-point columns are not
// among them and arrive as text, so a decimal "3.00" read as an integer fails in parseInt at the
// dot.
bool isIntegerType(enum_field_types t) {
    return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_LONG ||
           t == MYSQL_TYPE_INT24 || t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}

// Decides in both cursors which columns become a Value of kind DateTime. A TIME column is left out
// and is delivered as text.
bool isTimeType(enum_field_types t) {
    return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP ||
           t == MYSQL_TYPE_NEWDATE;
}

/// One column value of the current row, as the protocol delivered it.
struct Value {
    // K names the one member that holds the value; the others are not to be read.
    enum Kind { Null, Int, UInt, Text, DateTime } K = Null;
    std::int64_t I = 0;
    std::uint64_t U = 0;
    // A view into the cursor's row buffer, valid only until the next fetch or the release of the
    // result.
    std::string_view T;
    MYSQL_TIME Tm{};
};

// Built with fail and not with clientError: a value that does not convert says nothing about the
// connection, which stays usable.
Error conversion(std::size_t column, const MYSQL_FIELD &field, std::string_view what) {
    return fail(Errc::Conversion, "column " + std::to_string(column) + " (\"" +
                                      std::string(field.name, field.name_length) +
                                      "\"): " + std::string(what));
}

// Base-10 text within the signed 64-bit range: an optional sign, then digits only.
bool parseInt(std::string_view text, std::int64_t &out) {
    // from_chars accepts a leading "-" but no "+", so the plus is removed here. The second test
    // refuses "+-5", which would otherwise pass as -5.
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text[0] == '-') {
            return false;
        }
    }
    if (text.empty()) {
        return false;
    }
    const char *end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, out, 10);
    // Both tests are needed: ec reports overflow and missing digits, while p == end refuses
    // trailing characters. For "12a" the number 12 is already stored in out although the result is
    // false, so out counts only on success.
    return ec == std::errc() && p == end;
}

// Reads a fixed-width run of digits; false when a character is not a digit.
bool digits(std::string_view text, std::size_t at, std::size_t n, unsigned int &out) {
    // The bounds check lets callers ask for a field before they have tested the length of the
    // text.
    if (at + n > text.size()) {
        return false;
    }
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        out = out * 10 + static_cast<unsigned int>(text[i] - '0');
    }
    return true;
}

// The text form of a date-time column: "YYYY-MM-DD[ HH:MM:SS[.f{1,6}]]".
bool parseDateTime(std::string_view s, MYSQL_TIME &t) {
    t = MYSQL_TIME{};
    // The length is tested before s[4] and s[7] are touched; the digits call ahead of it checks
    // its own bounds.
    if (!digits(s, 0, 4, t.year) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, t.month) ||
        s[7] != '-' || !digits(s, 8, 2, t.day)) {
        return false;
    }
    if (s.size() == 10) {
        return true;
    }
    if (s.size() < 19 || s[10] != ' ' || !digits(s, 11, 2, t.hour) || s[13] != ':' ||
        !digits(s, 14, 2, t.minute) || s[16] != ':' || !digits(s, 17, 2, t.second)) {
        return false;
    }
    if (s.size() == 19) {
        return true;
    }
    // At least 20 characters are left at this point, so the subtraction cannot wrap. n counts the
    // characters after the dot; a dot with nothing behind it gives 0 and is refused.
    std::size_t n = s.size() - 20;
    unsigned int frac = 0;
    if (s[19] != '.' || n < 1 || n > 6 || !digits(s, 20, n, frac)) {
        return false;
    }
    // Scales the fraction to microseconds: ".25" gives n = 2 and frac = 25, and four more rounds
    // make it 250000.
    for (std::size_t i = n; i < 6; ++i) {
        frac *= 10;
    }
    t.second_part = frac;
    return true;
}

// Wall-clock fields taken as local time, as the server stored them.
bool toTime(const MYSQL_TIME &t, Time &out) {
    // Also turns away the zero date "0000-00-00", which parseDateTime accepts as well-formed but
    // whose month and day are 0.
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 ||
        t.second > 59 || t.neg) {
        return false;
    }
    std::tm tm{};
    tm.tm_year = static_cast<int>(t.year) - 1900;
    tm.tm_mon = static_cast<int>(t.month) - 1;
    tm.tm_mday = static_cast<int>(t.day);
    tm.tm_hour = static_cast<int>(t.hour);
    tm.tm_min = static_cast<int>(t.minute);
    tm.tm_sec = static_cast<int>(t.second);
    // A negative value makes mktime work out for itself whether daylight saving time applies on
    // that date.
    tm.tm_isdst = -1;
    std::time_t secs = std::mktime(&tm);
    out = std::chrono::system_clock::from_time_t(secs) +
          std::chrono::microseconds(static_cast<std::int64_t>(t.second_part));
    return true;
}

// Shared by the plain and the nullable integer destination. Text is accepted too, because the text
// protocol delivers integer columns as digits.
Error toInt(const Value &v, std::size_t col, const MYSQL_FIELD &f, std::int64_t &out) {
    switch (v.K) {
    case Value::Int:
        out = v.I;
        return {};
    case Value::UInt:
        // An unsigned column can exceed the signed range: 9223372036854775807 still fits,
        // 9223372036854775808 is an error instead of turning negative.
        if (v.U > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return conversion(col, f, "value " + std::to_string(v.U) + " out of range for int64");
        }
        out = static_cast<std::int64_t>(v.U);
        return {};
    case Value::Text:
        if (!parseInt(v.T, out)) {
            return conversion(col, f, "text is not a base-10 int64");
        }
        return {};
    case Value::Null:
        return conversion(col, f, "converting NULL to int64 is unsupported");
    case Value::DateTime:
        break;
    }
    return conversion(col, f, "a date-time does not convert to int64");
}

// Dispatches on the destination first and on the kind of value second. The order matters for NULL:
// NullableInt accepts it, int64 leaves the refusal to toInt with its own message, and the
// remaining destinations share the check after them.
Error convert(const Value &v, std::size_t col, const MYSQL_FIELD &f, const Dest &dest) {
    if (auto *p = std::get_if<NullableInt *>(&dest)) {
        if (v.K == Value::Null) {
            **p = NullableInt{};
            return {};
        }
        // Converted into a local first, so that a failure leaves the caller's NullableInt as it
        // was.
        std::int64_t n = 0;
        if (Error e = toInt(v, col, f, n)) {
            return e;
        }
        **p = NullableInt{n, true};
        return {};
    }
    if (auto *p = std::get_if<std::int64_t *>(&dest)) {
        return toInt(v, col, f, **p);
    }
    if (v.K == Value::Null) {
        return conversion(col, f, "converting NULL is unsupported");
    }
    if (auto *p = std::get_if<std::string *>(&dest)) {
        if (v.K == Value::Text) {
            (*p)->assign(v.T);
            return {};
        }
        if (v.K == Value::Int || v.K == Value::UInt) {
            **p = v.K == Value::Int ? std::to_string(v.I) : std::to_string(v.U);
            return {};
        }
        return conversion(col, f, "a date-time does not convert to text");
    }
    // std::get throws when dest holds another alternative, so a new kind of destination needs its
    // own branch before this line.
    Time *t = std::get<Time *>(dest);
    // Only date-time columns qualify; a text column is refused even when its content looks like a
    // date.
    if (v.K != Value::DateTime || !toTime(v.Tm, *t)) {
        return conversion(col, f, "not a valid date-time");
    }
    return {};
}

/// A server-side prepared statement: prepared (or taken from the connection's kept ones),
/// executed once, read, then closed or kept for the next execution of the same text.
class BinaryCursor final : public Cursor {
  public:
    // Takes over stmt, which release later closes or keeps. The text is copied only when
    // statements are reused, since it serves solely as the key in Kept.
    BinaryCursor(Connection &conn, MYSQL_STMT *stmt, std::string_view sql, bool prepared)
        : conn_(conn), stmt_(stmt), sql_(conn.ReuseStatements ? sql : std::string_view()),
          prepared_(prepared) {}
    ~BinaryCursor() override { release(); }

    Error prepareAndExecute(std::string_view sql, std::initializer_list<Arg> args,
                            bool &executeSent);
    int fetch(Error &err) override;
    std::size_t columns() const override { return slots_.size(); }
    Error read(std::size_t i, const Dest &dest) override;
    Error finish() override;

  private:
    // Receive buffers of one column. binds_ holds pointers into these objects, so slots_ must not
    // be resized or moved once bindResults has run.
    struct Slot {
        long long I = 0;
        MYSQL_TIME Tm{};
        char Small[256];
        std::string Big;
        // Tells read which buffer holds the current value; Big may still contain the value of an
        // earlier row.
        bool UseBig = false;
        unsigned long Len = 0;
        my_bool IsNull = 0;
        my_bool Truncated = 0;
    };

    Error stmtError(std::string_view where) {
        // An error the server sends after the column list, while it computes a row (a
        // stored function that fails, a deadlock inside it), is kept by the client on the
        // connection, not on the statement: read there, it keeps its number, so that a
        // lock conflict is seen as one.
        if (mysql_stmt_errno(stmt_) == 0 && mysql_errno(conn_.Handle) != 0)
            return clientError(conn_, mysql_errno(conn_.Handle), mysql_error(conn_.Handle), where);
        return clientError(conn_, mysql_stmt_errno(stmt_), mysql_stmt_error(stmt_), where);
    }
    Error bindParams(std::initializer_list<Arg> args);
    Error bindResults();
    void release();

    Connection &conn_;
    MYSQL_STMT *stmt_;
    // The text the statement is kept under; a copy, as the caller's may be gone by then.
    std::string sql_;
    // Already prepared: a kept statement of this text.
    bool prepared_;
    // Executed and read to its end without a failure: may be kept.
    bool clean_ = false;
    // Owns the field descriptions that fields_ points into, so fields_ is unusable once release
    // has freed it.
    MYSQL_RES *meta_ = nullptr;
    MYSQL_FIELD *fields_ = nullptr;
    std::vector<Slot> slots_;
    std::vector<MYSQL_BIND> binds_;
    // True while there is nothing to fetch. It starts true so that a statement without a result
    // set, or one that failed early, makes fetch and finish return at once.
    bool ended_ = true;
    // Parameter storage that must outlive the execute.
    std::vector<MYSQL_BIND> params_;
    std::vector<long long> ints_;
    std::vector<std::string> texts_;
};

Error BinaryCursor::bindParams(std::initializer_list<Arg> args) {
    std::size_t n = args.size();
    // All three vectors get their full size before any address is taken; growing them in the loop
    // would leave params_ with dangling pointers.
    params_.assign(n, MYSQL_BIND{});
    ints_.assign(n, 0);
    texts_.assign(n, std::string());
    std::size_t i = 0;
    for (const Arg &arg : args) {
        MYSQL_BIND &b = params_[i];
        auto text = [&](std::string_view s) {
            b.buffer_type = MYSQL_TYPE_STRING;
            // Points at the caller's bytes without copying them, so they must stay alive until the
            // execute is done.
            b.buffer = const_cast<char *>(s.data());
            b.buffer_length = s.size();
        };
        auto integer = [&](std::int64_t v) {
            ints_[i] = v;
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &ints_[i];
        };
        if (std::holds_alternative<Null>(arg)) {
            b.buffer_type = MYSQL_TYPE_NULL;
        } else if (auto *v = std::get_if<std::int64_t>(&arg)) {
            integer(*v);
        } else if (auto *s = std::get_if<std::string_view>(&arg)) {
            text(*s);
        } else if (auto *ni = std::get_if<NullableInt>(&arg)) {
            if (ni->Valid) {
                integer(ni->Value);
            } else {
                b.buffer_type = MYSQL_TYPE_NULL;
            }
        } else {
            // The formatted text is a temporary, so it is stored in texts_ before its address is
            // bound.
            texts_[i] = formatTime(std::get<Time>(arg));
            text(texts_[i]);
        }
        ++i;
    }
    if (n && mysql_stmt_bind_param(stmt_, params_.data())) {
        return stmtError(QIRO_STORE_PLACE);
    }
    // An argument too long to travel inside the execute packet goes ahead of it in pieces.
    std::size_t longData = conn_.MaxPacket / (n + 1);
    // Leaves 64 bytes of the packet for the message's own header. With a MaxPacket of 1000 and
    // three arguments, longData is 250 and piece is 936, so a 2000-byte string goes out as 936,
    // 936 and 128 bytes.
    std::size_t piece = conn_.MaxPacket > 128 ? conn_.MaxPacket - 64 : 64;
    i = 0;
    for (const Arg &arg : args) {
        auto *s = std::get_if<std::string_view>(&arg);
        // If every argument is below its share of MaxPacket / (n + 1), n of them together still
        // leave one share for the rest of the execute packet. This has to follow
        // mysql_stmt_bind_param, and only string arguments are considered.
        if (s && s->size() >= longData && !s->empty()) {
            for (std::size_t at = 0; at < s->size(); at += piece) {
                std::size_t len = std::min(piece, s->size() - at);
                if (mysql_stmt_send_long_data(stmt_, static_cast<unsigned int>(i), s->data() + at,
                                              len)) {
                    return stmtError(QIRO_STORE_PLACE);
                }
            }
        }
        ++i;
    }
    return {};
}

Error BinaryCursor::prepareAndExecute(std::string_view sql, std::initializer_list<Arg> args,
                                      bool &executeSent) {
    if (!prepared_) {
        if (conn_.Prepares)
            conn_.Prepares->fetch_add(1, std::memory_order_relaxed);
        if (mysql_stmt_prepare(stmt_, sql.data(), sql.size()))
            return stmtError(QIRO_STORE_PLACE);
    }
    // Checked before binding because mysql_stmt_bind_param reads as many entries as the statement
    // has parameters, whatever the size of params_.
    if (mysql_stmt_param_count(stmt_) != args.size()) {
        return fail(Errc::Argument, "expected " + std::to_string(mysql_stmt_param_count(stmt_)) +
                                        " arguments, got " + std::to_string(args.size()));
    }
    if (Error e = bindParams(args)) {
        return e;
    }
    // Set before the call, because an execute that reports failure may still have reached the
    // server. Failures above this line leave it false: the statement has not run.
    executeSent = true;
    if (mysql_stmt_execute(stmt_)) {
        return stmtError(QIRO_STORE_PLACE);
    }
    if (Error e = bindResults()) {
        return e;
    }
    // A statement without a result set is complete now, as ended_ is still true. One with rows
    // becomes clean only when fetch or finish sees the end of the data.
    clean_ = ended_;
    return {};
}

Error BinaryCursor::bindResults() {
    unsigned int n = mysql_stmt_field_count(stmt_);
    if (n == 0) {
        return {};
    }
    meta_ = mysql_stmt_result_metadata(stmt_);
    if (!meta_) {
        return stmtError(QIRO_STORE_PLACE);
    }
    fields_ = mysql_fetch_fields(meta_);
    slots_ = std::vector<Slot>(n);
    binds_.assign(n, MYSQL_BIND{});
    for (unsigned int i = 0; i < n; ++i) {
        MYSQL_BIND &b = binds_[i];
        Slot &s = slots_[i];
        if (isIntegerType(fields_[i].type)) {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &s.I;
            // Keeps the column's signedness, by which read later chooses between Int and UInt.
            b.is_unsigned = (fields_[i].flags & UNSIGNED_FLAG) != 0;
        } else if (isTimeType(fields_[i].type)) {
            b.buffer_type = MYSQL_TYPE_DATETIME;
            b.buffer = &s.Tm;
        } else {
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = s.Small;
            b.buffer_length = sizeof s.Small;
        }
        // Receives the full length of the value even when the buffer was too small, which is how
        // fetch notices a long text.
        b.length = &s.Len;
        b.is_null = &s.IsNull;
        b.error = &s.Truncated;
    }
    if (mysql_stmt_bind_result(stmt_, binds_.data())) {
        return stmtError(QIRO_STORE_PLACE);
    }
    // Set last, so that after a failure above finish does not try to fetch from a result that was
    // never bound.
    ended_ = false;
    return {};
}

// Returns 1 for a row, 0 at the end and -1 with err set on failure; after 0 or -1 further calls
// return 0.
int BinaryCursor::fetch(Error &err) {
    if (ended_) {
        return 0;
    }
    int r = mysql_stmt_fetch(stmt_);
    if (r == MYSQL_NO_DATA) {
        ended_ = true;
        clean_ = true;
        return 0;
    }
    if (r == 1) {
        ended_ = true;
        err = stmtError(QIRO_STORE_PLACE);
        return -1;
    }
    // Reached for complete and for truncated rows alike. A text of 256 bytes still fits in Small,
    // as no terminator is needed; one of 300 is fetched again from offset 0 into Big.
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot &s = slots_[i];
        s.UseBig = false;
        if (binds_[i].buffer_type != MYSQL_TYPE_STRING || s.IsNull || s.Len <= sizeof s.Small) {
            continue;
        }
        // Longer than the bound buffer: fetch the whole value into its own buffer.
        s.Big.resize(s.Len);
        // A copy, so that the binding for the following rows keeps pointing at Small and s.Len
        // keeps the length read needs.
        MYSQL_BIND b = binds_[i];
        unsigned long len = 0;
        b.buffer = s.Big.data();
        b.buffer_length = s.Len;
        b.length = &len;
        if (mysql_stmt_fetch_column(stmt_, &b, static_cast<unsigned int>(i), 0)) {
            ended_ = true;
            clean_ = false;
            err = stmtError(QIRO_STORE_PLACE);
            return -1;
        }
        s.UseBig = true;
    }
    return 1;
}

// Valid only after fetch has returned 1 and for i below columns(); neither is checked. Reading the
// same column again is possible, as the slot is not changed.
Error BinaryCursor::read(std::size_t i, const Dest &dest) {
    const Slot &s = slots_[i];
    Value v;
    if (s.IsNull) {
        v.K = Value::Null;
    } else if (binds_[i].buffer_type == MYSQL_TYPE_LONGLONG) {
        v.K = binds_[i].is_unsigned ? Value::UInt : Value::Int;
        v.I = s.I;
        // The client wrote the raw 64 bits into a signed field; the cast restores an unsigned
        // value, so stored bits of -1 read as 18446744073709551615.
        v.U = static_cast<std::uint64_t>(s.I);
    } else if (binds_[i].buffer_type == MYSQL_TYPE_DATETIME) {
        v.K = Value::DateTime;
        v.Tm = s.Tm;
    } else {
        v.K = Value::Text;
        v.T = s.UseBig ? std::string_view(s.Big) : std::string_view(s.Small, s.Len);
    }
    return convert(v, i, fields_[i], dest);
}

Error BinaryCursor::finish() {
    Error err;
    // Skips the unread rows so that the connection is ready for its next command. It calls the
    // client directly, which avoids fetching long texts nobody reads; a truncated row simply
    // continues the loop.
    while (!ended_) {
        int r = mysql_stmt_fetch(stmt_);
        if (r == MYSQL_NO_DATA) {
            ended_ = true;
            clean_ = true;
        } else if (r == 1) {
            ended_ = true;
            err = stmtError(QIRO_STORE_PLACE);
        }
    }
    release();
    return err;
}

// Runs from finish and again from the destructor, so both pointers are cleared on the first pass.
// A statement whose text is already in Kept is not inserted a second time and is closed instead.
void BinaryCursor::release() {
    if (meta_) {
        mysql_free_result(meta_);
        meta_ = nullptr;
    }
    if (!stmt_) {
        return;
    }
    MYSQL_STMT *stmt = stmt_;
    stmt_ = nullptr;
    // Kept only when its execution went through to the end: a statement left with unread
    // rows or a failure is not worth the doubt. Freeing the read result sends nothing.
    if (conn_.ReuseStatements && clean_ && !conn_.Broken &&
        conn_.Kept.size() < Connection::MaxKeptStatements &&
        mysql_stmt_free_result(stmt) == 0 &&
        conn_.Kept.emplace(sql_, stmt).second) {
        return;
    }
    // The close message has no reply; failing to send it shows the connection broken.
    if (mysql_stmt_close(stmt) && !conn_.Broken) {
        // Called for its effect on the connection, the Broken mark and the log line; the returned
        // Error is dropped, as release has no way to report it.
        clientError(conn_, mysql_errno(conn_.Handle), mysql_error(conn_.Handle), QIRO_STORE_PLACE);
    }
}

/// A plain text query, for statements without arguments; values arrive as text.
class TextCursor final : public Cursor {
  public:
    explicit TextCursor(Connection &conn) : conn_(conn) {}
    ~TextCursor() override { release(); }

    Error execute(std::string_view sql, bool &executeSent);
    int fetch(Error &err) override;
    std::size_t columns() const override { return columns_; }
    Error read(std::size_t i, const Dest &dest) override;
    Error finish() override;

  private:
    Error connError(std::string_view where) {
        return clientError(conn_, mysql_errno(conn_.Handle), mysql_error(conn_.Handle), where);
    }
    void release() {
        if (res_) {
            mysql_free_result(res_);
            res_ = nullptr;
        }
    }

    Connection &conn_;
    MYSQL_RES *res_ = nullptr;
    MYSQL_FIELD *fields_ = nullptr;
    std::size_t columns_ = 0;
    // The row and its lengths belong to res_ and are replaced by the next fetch.
    MYSQL_ROW row_ = nullptr;
    unsigned long *lengths_ = nullptr;
    bool ended_ = true;
};

Error TextCursor::execute(std::string_view sql, bool &executeSent) {
    // Sending and running are a single call here, so every failure from now on counts as possibly
    // executed.
    executeSent = true;
    MYSQL *m = conn_.Handle;
    if (mysql_real_query(m, sql.data(), sql.size())) {
        return connError(QIRO_STORE_PLACE);
    }
    if (mysql_field_count(m) == 0) {
        return {};
    }
    // Streams the rows instead of buffering them all in the client. A null result means failure,
    // because the field count has already shown that there are columns.
    res_ = mysql_use_result(m);
    if (!res_) {
        return connError(QIRO_STORE_PLACE);
    }
    fields_ = mysql_fetch_fields(res_);
    columns_ = mysql_num_fields(res_);
    ended_ = false;
    return {};
}

int TextCursor::fetch(Error &err) {
    if (ended_) {
        return 0;
    }
    row_ = mysql_fetch_row(res_);
    if (row_) {
        // Fetched anew for each row; values may contain NUL bytes, so their length cannot be found
        // by searching for a terminator.
        lengths_ = mysql_fetch_lengths(res_);
        return 1;
    }
    ended_ = true;
    // mysql_fetch_row returns null both at the end and on failure, and only the error number tells
    // them apart.
    if (mysql_errno(conn_.Handle)) {
        err = connError(QIRO_STORE_PLACE);
        return -1;
    }
    return 0;
}

Error TextCursor::read(std::size_t i, const Dest &dest) {
    Value v;
    // A null pointer stands for SQL NULL and leaves v at its default kind, while an empty string
    // has a valid pointer and length 0.
    if (row_[i]) {
        v.K = Value::Text;
        v.T = std::string_view(row_[i], lengths_[i]);
        // Parsed here so that convert treats a date-time column as it does for a prepared
        // statement, including the refusal to turn it into text or an integer.
        if (isTimeType(fields_[i].type)) {
            if (!parseDateTime(v.T, v.Tm)) {
                return conversion(i, fields_[i], "not a valid date-time");
            }
            v.K = Value::DateTime;
        }
    }
    return convert(v, i, fields_[i], dest);
}

Error TextCursor::finish() {
    Error err;
    while (!ended_) {
        if (fetch(err) < 0) {
            break;
        }
    }
    release();
    return err;
}

} // namespace

// On failure out is left untouched, and the local cursor frees whatever it holds. executeSent then
// tells the caller whether the statement may have run.
Error Cursor::open(Connection &conn, std::string_view sql, std::initializer_list<Arg> args,
                   bool &executeSent, std::unique_ptr<Cursor> &out) {
    executeSent = false;
    if (args.size() == 0) {
        auto cursor = std::make_unique<TextCursor>(conn);
        if (Error e = cursor->execute(sql, executeSent)) {
            return e;
        }
        out = std::move(cursor);
        return {};
    }
    MYSQL_STMT *stmt = nullptr;
    bool prepared = false;
    if (conn.ReuseStatements) {
        if (auto kept = conn.Kept.find(std::string(sql)); kept != conn.Kept.end()) {
            stmt = kept->second;
            prepared = true;
            // Removed before use, so that a second cursor opened with the same text prepares its
            // own statement and a failed one is never found in Kept again.
            conn.Kept.erase(kept);
        }
    }
    if (!stmt) {
        stmt = mysql_stmt_init(conn.Handle);
    }
    if (!stmt) {
        return clientError(conn, mysql_errno(conn.Handle), mysql_error(conn.Handle),
                           QIRO_STORE_PLACE);
    }
    // From here on the cursor owns stmt, so the error return below needs no cleanup of its own.
    auto cursor = std::make_unique<BinaryCursor>(conn, stmt, sql, prepared);
    if (Error e = cursor->prepareAndExecute(sql, args, executeSent)) {
        return e;
    }
    out = std::move(cursor);
    return {};
}

} // namespace qiro::store
