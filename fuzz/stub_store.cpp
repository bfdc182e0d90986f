// The store's interface answered from memory. Statements are recognised by their text, as
// the service writes them; one the stub does not know ends the run, since answering it
// wrongly would hide a fault of the service behind one of the stub.

#include "stub_store.hpp"

#include "app/util.hpp"
#include "store/store.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace qiro::store {

namespace {

class StubCategory final : public std::error_category {
  public:
    const char *name() const noexcept override { return "store"; }
    std::string message(int ev) const override { return "stub store error " + std::to_string(ev); }
};

// One stored value; monostate is NULL.
using Cell = std::variant<std::monostate, std::int64_t, std::string, Time>;
using Row = std::vector<Cell>;

struct Account {
    std::int64_t ID;
    std::string Login, PasswordHash, Salt;
};

// One row of the log. Rows are kept in ascending ID order, and the ID is the row's position
// counted from 1; the searches below for a latest or newest row rely on both.
struct Attempt {
    std::int64_t ID;
    Time CreatedAt;
    std::optional<std::int64_t> UserID;
    std::string Login, IP;
    bool Succeeded;
};

// The whole state of the stub, shared by all Db objects. Lock guards every other field. The
// helpers that take a Tables do not lock it themselves, so they must be called with the lock held,
// and it cannot be taken twice by one thread.
struct Tables {
    std::mutex Lock;
    std::vector<Account> Accounts;
    std::vector<Attempt> Log;
    std::size_t Fixed = 0; // rows present after a reset
    unsigned FailAt = 0;
    // Statements counted since the last reset, but only while a failure is planned.
    unsigned Sent = 0;
};

Tables &tables() {
    static Tables t;
    return t;
}

// The text is printed with an explicit length because a string_view need not end in a null byte.
[[noreturn]] void unknownStatement(std::string_view sql) {
    std::fprintf(stderr, "stub store: unknown statement: %.*s\n", static_cast<int>(sql.size()),
                 sql.data());
    std::abort();
}

bool contains(std::string_view sql, std::string_view part) {
    return sql.find(part) != std::string_view::npos;
}

// Integers become decimal text; NULL and the remaining kinds of argument become an empty string.
std::string textArg(const Arg &a) {
    if (auto *s = std::get_if<std::string_view>(&a))
        return std::string(*s);
    if (auto *i = std::get_if<std::int64_t>(&a))
        return std::to_string(*i);
    return {};
}

// An argument compared with an integer column, as the server does for decimal text; a NULL
// or text that is no number matches nothing.
std::optional<std::int64_t> intArg(const Arg &a) {
    if (auto *i = std::get_if<std::int64_t>(&a))
        return *i;
    if (auto *s = std::get_if<std::string_view>(&a)) {
        std::int64_t v = 0;
        auto [end, err] = std::from_chars(s->data(), s->data() + s->size(), v);
        // The number must take up the whole text: "42" gives 42, while "42x" and an empty text
        // give nothing.
        if (err == std::errc() && end == s->data() + s->size())
            return v;
    }
    return std::nullopt;
}

// Copied into a vector for access by index, where at() throws if a statement comes with too few
// arguments. Text arguments still point at the caller's bytes, which outlive the call.
std::vector<Arg> argList(std::initializer_list<Arg> args) { return {args.begin(), args.end()}; }

// Rows that \p match selects after its latest success among them.
template <class Match> std::int64_t failuresSince(const Tables &t, Match match) {
    // Stays 0 without a success, and as IDs start at 1, all matching rows then count. For failure
    // 1, success 2, failures 3 and 4, latest is 2 and the result is 2.
    std::int64_t latest = 0;
    for (const Attempt &a : t.Log)
        if (match(a) && a.Succeeded)
            latest = a.ID;
    std::int64_t n = 0;
    for (const Attempt &a : t.Log)
        if (match(a) && a.ID > latest)
            ++n;
    return n;
}

// The report's first phase: keys (address or account) without any success and with at
// least \p threshold rows, in key order as GROUP BY gives them.
template <class Key> std::vector<Row> neverSucceeded(const Tables &t, Key key, std::int64_t min) {
    // Maps a key to whether it ever succeeded and to its number of rows; a new key starts with
    // false and 0. One success excludes the key, however many failures it has.
    std::map<Row, std::pair<bool, std::int64_t>> groups;
    for (const Attempt &a : t.Log) {
        auto k = key(a);
        if (!k)
            continue;
        auto &g = groups[*k];
        g.first = g.first || a.Succeeded;
        ++g.second;
    }
    std::vector<Row> rows;
    for (const auto &[k, g] : groups)
        if (!g.first && g.second >= min)
            rows.push_back(k);
    return rows;
}

// The report's second phase: keys with a success, each with its latest successful id.
template <class Key> std::vector<Row> latestSuccesses(const Tables &t, Key key) {
    // Rows come in ascending ID order, so overwriting leaves the highest successful ID. It is
    // appended after the key's own cells, as the last column.
    std::map<Row, std::int64_t> latest;
    for (const Attempt &a : t.Log) {
        auto k = key(a);
        if (k && a.Succeeded)
            latest[*k] = a.ID;
    }
    std::vector<Row> rows;
    for (const auto &[k, id] : latest) {
        rows.push_back(k);
        rows.back().push_back(id);
    }
    return rows;
}

std::optional<Row> byAddress(const Attempt &a) { return Row{a.IP}; }
// Attempts without an account belong to no group. The typed login is part of the key, so one
// account entered under two spellings forms two groups, unlike with byAccountId.
std::optional<Row> byAccount(const Attempt &a) {
    if (!a.UserID)
        return std::nullopt;
    return Row{*a.UserID, a.Login};
}

// The per-key state the service keeps beside the log, as the state tables hold it:
// failures since the latest success, and whether there was one.
template <class Key> std::map<Row, std::pair<std::int64_t, std::int64_t>> stateOf(const Tables &t,
                                                                                 Key key) {
    // A success sets the count back to 0 and stores its ID, which stays 0 for a key that never
    // succeeded. Failure 1, success 2, failure 3 give (1, 2).
    std::map<Row, std::pair<std::int64_t, std::int64_t>> state; // key -> (failures, success id)
    for (const Attempt &a : t.Log) {
        auto k = key(a);
        if (!k)
            continue;
        auto &s = state[*k];
        if (a.Succeeded)
            s = {0, a.ID};
        else
            ++s.first;
    }
    return state;
}

std::optional<Row> byAccountId(const Attempt &a) {
    if (!a.UserID)
        return std::nullopt;
    return Row{*a.UserID};
}

// The login a report shows for account \p id: typed at its first success, else at its
// first attempt.
std::string shownLogin(const Tables &t, std::int64_t id, bool succeeded) {
    // The flag tells whether the account has a success: if so, failed rows are passed over,
    // otherwise its first row serves. An attempt without an account equals no id.
    for (const Attempt &a : t.Log)
        if (a.UserID == id && (!succeeded || a.Succeeded))
            return a.Login;
    return {};
}

// Answers one statement: its rows, or a failure.
Error answer(std::string_view sql, const std::vector<Arg> &args, std::vector<Row> &rows) {
    Tables &t = tables();
    std::lock_guard lock(t.Lock);
    // Checked before any branch, so a failed statement changes nothing. The counter meets the
    // planned number once: with 2, the first statement passes, the second fails and the third
    // passes again.
    if (t.FailAt != 0 && ++t.Sent == t.FailAt)
        return {make_error_code(Errc::BrokenConnection), "stub store: planned failure"};
    if (contains(sql, "FROM users WHERE login = ?")) {
        for (const Account &a : t.Accounts)
            if (a.Login == textArg(args.at(0)))
                rows.push_back({a.ID, a.Login, a.PasswordHash, a.Salt});
        return {};
    }
    if (contains(sql, "FROM users WHERE id = ?")) {
        // The id may come as text, such as "1" from a session; text that is no number finds no
        // account.
        auto id = intArg(args.at(0));
        for (const Account &a : t.Accounts)
            if (id && a.ID == *id)
                rows.push_back({a.ID, a.Login, a.PasswordHash, a.Salt});
        return {};
    }
    if (contains(sql, "INSERT INTO login_log")) {
        // Arguments in order: time, account, login, address, success as 1. The new ID is the row
        // count plus one, which holds because rows are removed only from the end, by a reset.
        Attempt a{static_cast<std::int64_t>(t.Log.size() + 1),
                  std::get<Time>(args.at(0)),
                  intArg(args.at(1)),
                  textArg(args.at(2)),
                  textArg(args.at(3)),
                  std::get<std::int64_t>(args.at(4)) == 1};
        t.Log.push_back(std::move(a));
        return {};
    }
    if (contains(sql, "COUNT(1) AS failures FROM login_log WHERE ip = ?")) {
        std::string ip = textArg(args.at(0));
        rows.push_back({failuresSince(t, [&](const Attempt &a) { return a.IP == ip; })});
        return {};
    }
    if (contains(sql, "COUNT(1) AS failures FROM login_log WHERE user_id = ?")) {
        auto id = intArg(args.at(0));
        rows.push_back({failuresSince(t, [&](const Attempt &a) { return id && a.UserID == id; })});
        return {};
    }
    if (contains(sql, "SELECT login, ip, created_at FROM login_log")) {
        auto id = intArg(args.at(0));
        // Walks from the newest row back and stops after two successes, the latest login first and
        // the one before it second.
        for (auto it = t.Log.rbegin(); it != t.Log.rend() && rows.size() < 2; ++it)
            if (it->Succeeded && id && it->UserID == id)
                rows.push_back({it->Login, it->IP, it->CreatedAt});
        return {};
    }
    if (contains(sql, "SELECT ip FROM (SELECT ip, MAX(succeeded)")) {
        // The limit is dereferenced directly, here and in the branches below, so the service has
        // to pass a number.
        rows = neverSucceeded(t, byAddress, *intArg(args.at(0)));
        return {};
    }
    if (contains(sql, "SELECT user_id, login FROM (SELECT user_id, login, MAX(succeeded)")) {
        rows = neverSucceeded(t, byAccount, *intArg(args.at(0)));
        return {};
    }
    if (contains(sql, "SELECT ip, MAX(id) AS last_login_id")) {
        rows = latestSuccesses(t, byAddress);
        return {};
    }
    if (contains(sql, "SELECT user_id, login, MAX(id) AS last_login_id")) {
        rows = latestSuccesses(t, byAccount);
        return {};
    }
    if (contains(sql, "COUNT(1) AS cnt FROM login_log WHERE ip = ? AND ? < id")) {
        std::string ip = textArg(args.at(0));
        std::int64_t after = *intArg(args.at(1)), n = 0;
        // Counts the address's rows with an ID strictly above the given one. If that is its latest
        // success, they are all failures.
        for (const Attempt &a : t.Log)
            n += a.IP == ip && a.ID > after;
        rows.push_back({n});
        return {};
    }
    if (contains(sql, "COUNT(1) AS cnt FROM login_log WHERE user_id = ? AND ? < id")) {
        auto id = intArg(args.at(0));
        std::int64_t after = *intArg(args.at(1)), n = 0;
        for (const Attempt &a : t.Log)
            n += id && a.UserID == id && a.ID > after;
        rows.push_back({n});
        return {};
    }
    if (contains(sql, "SELECT qiro_attempt(")) {
        // ip, login, user, verdict, time, address limit, account limit
        std::string ip = textArg(args.at(0));
        auto id = intArg(args.at(2));
        std::int64_t verdict = *intArg(args.at(3));
        // A verdict of 0 is kept whatever the limits say. Any other gives way to 1 when the
        // address has reached its limit, and otherwise to 2 when the account has. The address is
        // tested first, so it wins when both are reached.
        std::int64_t outcome = verdict;
        // Both counts are taken before the new row is added, so the current attempt does not count
        // against itself. Without an account the second count is 0.
        std::int64_t ipFailures = failuresSince(t, [&](const Attempt &a) { return a.IP == ip; });
        std::int64_t userFailures =
            failuresSince(t, [&](const Attempt &a) { return id && a.UserID == id; });
        if (verdict != 0 && ipFailures >= *intArg(args.at(5)))
            outcome = 1;
        else if (verdict != 0 && id && userFailures >= *intArg(args.at(6)))
            outcome = 2;
        // The row records the outcome, not the verdict passed in. With ten failures for the
        // address and a limit of 10, verdict 5 becomes outcome 1, the row is stored as failed, and
        // the next count is 11.
        t.Log.push_back({static_cast<std::int64_t>(t.Log.size() + 1), std::get<Time>(args.at(4)),
                         id, textArg(args.at(1)), ip, outcome == 5});
        rows.push_back({outcome});
        return {};
    }
    if (contains(sql, "SELECT succeeded FROM login_log WHERE ip = ? AND created_at = ?")) {
        // The row of an attempt whose answer was lost: newest first.
        std::string ip = textArg(args.at(0));
        Time at = std::get<Time>(args.at(1));
        std::string login = textArg(args.at(2));
        auto id = intArg(args.at(3));
        // Here two missing accounts compare equal, so an attempt with an unknown login is found
        // again as well. No row in the answer means that no such attempt was written.
        for (auto it = t.Log.rbegin(); it != t.Log.rend(); ++it)
            if (it->IP == ip && it->CreatedAt == at && it->Login == login && it->UserID == id) {
                rows.push_back({std::int64_t{it->Succeeded ? 1 : 0}});
                break;
            }
        return {};
    }
    if (contains(sql, "FROM information_schema.TRIGGERS")) {
        // IDs run from 1 without gaps, so the row count is also the newest ID.
        auto newest = static_cast<std::int64_t>(t.Log.size());
        rows.push_back({std::int64_t{3}, newest, newest});
        return {};
    }
    if (contains(sql, "FROM ip_state s WHERE s.failures >= ?")) {
        std::int64_t min = *intArg(args.at(0));
        // The state is worked out from the log at each call and so cannot lag behind it. The first
        // column is the latest successful ID, or 0 if there is none.
        for (const auto &[k, st] : stateOf(t, byAddress))
            if (st.first >= min)
                rows.push_back({st.second, std::int64_t{1}, k.front()});
        return {};
    }
    if (contains(sql, "FROM user_state s WHERE s.failures >= ?")) {
        std::int64_t min = *intArg(args.at(0));
        // Grouped by id alone, so the login has to be looked up separately; a success ID other
        // than 0 selects the one typed at the first success.
        for (const auto &[k, st] : stateOf(t, byAccountId)) {
            std::int64_t id = std::get<std::int64_t>(k.front());
            if (st.first >= min)
                rows.push_back({id, st.second, std::int64_t{1}, shownLogin(t, id, st.second != 0)});
        }
        return {};
    }
    unknownStatement(sql);
}

// Stores \p cell into \p dest by the store's conversion rules, as far as the service's
// statements need them.
Error store(const Cell &cell, const Dest &dest) {
    // Returned for each pair of types that does not fit; the destination then keeps its old value.
    Error conversion{make_error_code(Errc::Conversion), "stub store: conversion"};
    if (auto *i = std::get_if<std::int64_t *>(&dest)) {
        if (auto *v = std::get_if<std::int64_t>(&cell)) {
            **i = *v;
            return {};
        }
        return conversion;
    }
    if (auto *s = std::get_if<std::string *>(&dest)) {
        if (auto *v = std::get_if<std::string>(&cell)) {
            **s = *v;
            return {};
        }
        // An integer may be read as text, 42 as "42", but text is not turned into an integer.
        if (auto *v = std::get_if<std::int64_t>(&cell)) {
            **s = std::to_string(*v);
            return {};
        }
        return conversion;
    }
    if (auto *tm = std::get_if<Time *>(&dest)) {
        if (auto *v = std::get_if<Time>(&cell)) {
            **tm = *v;
            return {};
        }
        return conversion;
    }
    // The one destination that accepts NULL; the others report a conversion error for it.
    auto *n = std::get<NullableInt *>(dest);
    if (std::holds_alternative<std::monostate>(cell)) {
        *n = {};
        return {};
    }
    if (auto *v = std::get_if<std::int64_t>(&cell)) {
        *n = {*v, true};
        return {};
    }
    return conversion;
}

Error scanRow(const Row &row, std::initializer_list<Dest> dests) {
    // Compared first, so that the cell iterator below cannot run past the row. A conversion error
    // stops at that column, with the earlier destinations already written.
    if (row.size() != dests.size())
        return {make_error_code(Errc::ColumnCount), "stub store: column count"};
    auto cell = row.begin();
    for (const Dest &d : dests)
        if (Error e = store(*cell++, d))
            return e;
    return {};
}

} // namespace

// Holds nothing, but Db owns one through a smart pointer, whose creation and destruction need the
// complete type.
class Pool {};

const std::error_category &storeCategory() {
    // A single instance, because error categories are compared by address.
    static const StubCategory category;
    return category;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), storeCategory()}; }

// A complete result held in memory. Next is 0 before the first row, so the current row is at Next
// - 1.
struct Rows::Impl {
    std::vector<Row> Data;
    std::size_t Next = 0; // index of the row after the current one
    bool Finished = false;
};

// The members that create, move or destroy the hidden part are defined here, where its type is
// complete.
Rows::Rows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Rows::Rows(Rows &&) noexcept = default;
Rows &Rows::operator=(Rows &&) noexcept = default;
Rows::~Rows() = default;

bool Rows::next() {
    if (impl_->Finished || impl_->Next >= impl_->Data.size()) {
        // Running off the end also finishes the result, so a later scan fails instead of reading
        // the last row again. Two rows give true, true, false.
        impl_->Finished = true;
        return false;
    }
    ++impl_->Next;
    return true;
}

Error Rows::scan(std::initializer_list<Dest> dests) {
    // Refuses a scan before the first next(), after the last row and after close().
    if (impl_->Finished || impl_->Next == 0)
        return {make_error_code(Errc::ResultFinished), "stub store: no current row"};
    return scanRow(impl_->Data[impl_->Next - 1], dests);
}

void Rows::close() { impl_->Finished = true; }

// Rows are complete before the first is read, so nothing can fail midway; a failed query is
// reported by Db::query itself.
Error Rows::err() const { return {}; }

Db::Db(Config) : pool_(std::make_unique<Pool>()) {}
Db::~Db() = default;

Error Db::exec(std::string_view sql, std::initializer_list<Arg> args) {
    std::vector<Row> rows;
    return answer(sql, argList(args), rows);
}

// Only the first row is read, and further ones are ignored. An empty answer is an error of its
// own, NoRows, distinct from a failed statement.
Error Db::queryRow(std::string_view sql, std::initializer_list<Arg> args,
                   std::initializer_list<Dest> dests) {
    std::vector<Row> rows;
    if (Error e = answer(sql, argList(args), rows))
        return e;
    if (rows.empty())
        return {make_error_code(Errc::NoRows), "no rows in result set"};
    return scanRow(rows.front(), dests);
}

Rows Db::query(std::string_view sql, std::initializer_list<Arg> args, Error &err) {
    auto impl = std::make_unique<Rows::Impl>();
    err = answer(sql, argList(args), impl->Data);
    // The caller still gets a usable object after a failure: it is already finished, so its first
    // next() returns false.
    if (err) {
        impl->Data.clear();
        impl->Finished = true;
    }
    return Rows(std::move(impl));
}

Error Db::modifyRow(std::string_view sql, std::initializer_list<Arg> args,
                    std::initializer_list<Dest> dests) {
    // answer() carries out changes and reads alike, so a statement that writes and returns a row,
    // such as the qiro_attempt one, needs no path of its own.
    return queryRow(sql, args, dests);
}

// Statements on one held connection only serve the operator's tools, not the service.
Error Db::pinned(const std::function<Error(Pinned &)> &) {
    return {make_error_code(Errc::Server), "stub store: no held connections"};
}

Error Db::transaction(const std::function<Error(Pinned &)> &) {
    return {make_error_code(Errc::Server), "stub store: no transactions"};
}

Error Pinned::exec(std::string_view sql, std::initializer_list<Arg>, std::int64_t *) {
    unknownStatement(sql);
}

Error Pinned::queryRow(std::string_view sql, std::initializer_list<Arg>,
                       std::initializer_list<Dest>) {
    unknownStatement(sql);
}

std::uint64_t Db::connectionsOpened() const { return 0; }

std::size_t Db::openConnections() const { return 0; }
std::size_t Db::idleConnections() const { return 0; }

} // namespace qiro::store

namespace qiro::fuzz {

// Has to run before the first statement, since it creates the accounts and fixed rows. Later calls
// keep those and only cut off what was added, which spares hashing the passwords again.
void resetStore(unsigned failAt) {
    using namespace store;
    Tables &t = tables();
    std::lock_guard lock(t.Lock);
    if (t.Accounts.empty()) {
        std::int64_t id = 0;
        for (std::string login : {"alice", "bob", "carol", MarkupLogin}) {
            // Uses id + 1 because id is raised only in the next statement: the first account gets
            // id 1 and "salt-1", and MarkupLogin gets id 4.
            std::string salt = "salt-" + std::to_string(id + 1);
            t.Accounts.push_back({++id, login, app::calcPassHash(login + "-password", salt), salt});
        }
        // The fixed rows share one timestamp, so only their IDs put them in order.
        Time at = std::chrono::system_clock::now();
        for (int i = 0; i < 10; ++i)
            t.Log.push_back({0, at, std::nullopt, "mallory", BannedAddress, false});
        for (int i = 0; i < 3; ++i)
            t.Log.push_back({0, at, 3, "carol", "192.0.2.9", false});
        for (int i = 0; i < 2; ++i)
            t.Log.push_back({0, at, 4, MarkupLogin, MarkupAddress, true});
        // The rows were added with ID 0 and are numbered here: 1 to 10 for the banned address, 11
        // to 13 for "carol", 14 and 15 for account 4. The first attempt after a reset gets 16.
        for (std::size_t i = 0; i < t.Log.size(); ++i)
            t.Log[i].ID = static_cast<std::int64_t>(i + 1);
        t.Fixed = t.Log.size();
    }
    // The log never holds fewer than the fixed rows here, so this only shortens it; the second
    // argument would matter only for growth.
    t.Log.resize(t.Fixed, t.Log.front());
    t.FailAt = failAt;
    // Cleared together with the plan, so that counting starts at the next statement.
    t.Sent = 0;
}

std::size_t attemptsRecorded() {
    store::Tables &t = store::tables();
    std::lock_guard lock(t.Lock);
    // Counts failed logins as well as successful ones, but not an attempt whose statement was made
    // to fail, as that adds no row.
    return t.Log.size() - t.Fixed;
}

} // namespace qiro::fuzz
