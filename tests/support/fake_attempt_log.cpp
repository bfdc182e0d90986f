/*
 * Answers login queries and decides attempts from a vector of accounts and a vector of attempt
 * rows. Row ids rise with position in the log, and the counting rules rely on that order, not on
 * timestamps. Deciding an attempt counts the earlier rows and then appends its own, so later
 * decisions, last-login lookups and reports see it. Each query takes the mutex and then consults
 * the fault plan before touching any data, so a planned failure leaves rows and output arguments
 * as they were.
 */
#include "support/fake_attempt_log.hpp"

#include "login/password_hash.hpp"

#include <charconv>
#include <chrono>
#include <map>

namespace qiro::testing {

namespace {

store::Error plannedFailure() {
    return {store::make_error_code(store::Errc::BrokenConnection), "fake log: planned failure", 0};
}

store::Error noRows() { return {store::make_error_code(store::Errc::NoRows), "no rows", 0}; }

// Failures of the rows \p match selects after its latest success among them.
template <class Rows, class Match> std::int64_t failuresSince(const Rows &log, Match match) {
    // Ids start at 1, so 0 means no success yet and every matching failure counts.
    std::int64_t latest = 0;
    for (const auto &a : log)
        if (match(a) && a.Succeeded)
            latest = a.ID;
    std::int64_t n = 0;
    for (const auto &a : log)
        if (match(a) && a.ID > latest)
            ++n;
    return n;
}

// Failures since the latest success and that success's id, per key, in key order.
template <class Key, class Rows, class KeyOf>
std::map<Key, std::pair<std::int64_t, std::int64_t>> stateOf(const Rows &log, KeyOf keyOf) {
    std::map<Key, std::pair<std::int64_t, std::int64_t>> state;
    for (const auto &a : log) {
        // Rows without a key, such as attempts on unknown names when grouping by account, are left
        // out.
        std::optional<Key> k = keyOf(a);
        if (!k)
            continue;
        // A new key starts at {0, 0}. Failure, failure, success with id 7, failure gives {1, 7}.
        auto &s = state[*k];
        if (a.Succeeded)
            s = {0, a.ID};
        else
            ++s.first;
    }
    return state;
}

// The keys at or over \p threshold: those that never succeeded first, then the others,
// each group in key order; \p text gives what the report shows for a key.
template <class Key, class Text>
std::vector<std::string>
reportOrder(const std::map<Key, std::pair<std::int64_t, std::int64_t>> &state,
            std::int64_t threshold, Text text) {
    std::vector<std::string> out;
    // Two passes over the sorted map give the two groups without a separate sort; a success id of
    // 0 marks a key that never succeeded.
    for (bool succeeded : {false, true})
        for (const auto &[key, s] : state)
            if (s.first >= threshold && (s.second != 0) == succeeded)
                out.push_back(text(key, s.second != 0));
    return out;
}

} // namespace

FakeAttemptLog::FakeAttemptLog(bool fixedRows) {
    std::int64_t id = 0;
    for (std::string login : {"alice", "bob", "carol", MarkupLogin}) {
        std::string salt = "salt-" + std::to_string(id + 1);
        // Braced initialisers are evaluated left to right, and the salt was built before the
        // increment, so "alice" gets id 1 and "salt-1".
        accounts_.push_back(
            {++id, login, login::calcPassHash(login + "-password", salt), salt, std::nullopt});
    }
    if (!fixedRows)
        return;
    store::Time at = std::chrono::system_clock::now();
    for (int i = 0; i < 10; ++i)
        log_.push_back({0, at, std::nullopt, "mallory", BannedAddress, false});
    for (int i = 0; i < 3; ++i)
        log_.push_back({0, at, 3, "carol", "192.0.2.9", false});
    for (int i = 0; i < 2; ++i)
        log_.push_back({0, at, 4, MarkupLogin, MarkupAddress, true});
    // The rows were pushed with id 0; numbering them here gives 1 to 15, and the next attempt
    // continues with 16.
    for (std::size_t i = 0; i < log_.size(); ++i)
        log_[i].ID = static_cast<std::int64_t>(i + 1);
    fixed_ = log_.size();
}

void FakeAttemptLog::reset(unsigned failAt) {
    std::lock_guard lock(mu_);
    // Only the tail goes, so the remaining ids stay without gaps and size plus one is again the
    // next free id.
    log_.erase(log_.begin() + static_cast<std::ptrdiff_t>(fixed_), log_.end());
    failAt_ = failAt;
    calls_ = 0;
}

std::size_t FakeAttemptLog::attemptsRecorded() {
    std::lock_guard lock(mu_);
    return log_.size() - fixed_;
}

// Call with mu_ held. Calls are counted only while a plan is set; with failAt_ 2 the first call
// passes, the second fails and the third passes again.
bool FakeAttemptLog::failsNow() { return failAt_ != 0 && ++calls_ == failAt_; }

store::Error FakeAttemptLog::findUserByLogin(const std::string &login, login::User &user) {
    std::lock_guard lock(mu_);
    if (failsNow())
        return plannedFailure();
    for (const login::User &a : accounts_)
        if (a.Login == login) {
            user = a;
            return {};
        }
    return noRows();
}

store::Error FakeAttemptLog::findUserById(const std::optional<std::string> &userId,
                                          login::User &user) {
    std::lock_guard lock(mu_);
    if (failsNow())
        return plannedFailure();
    // The id as the database compares decimal text with an integer column; anything else
    // matches nothing.
    std::int64_t id = 0;
    if (!userId)
        return noRows();
    // The whole text must be a number: "12x", "+1", an empty string and a value too large for the
    // type all end in no rows.
    auto [end, err] = std::from_chars(userId->data(), userId->data() + userId->size(), id);
    if (err != std::errc() || end != userId->data() + userId->size())
        return noRows();
    for (const login::User &a : accounts_)
        if (a.ID == id) {
            user = a;
            return {};
        }
    return noRows();
}

store::Error FakeAttemptLog::findLastLogin(std::int64_t userId,
                                           std::optional<login::LoginRecord> &last) {
    std::lock_guard lock(mu_);
    if (failsNow())
        return plannedFailure();
    int seen = 0;
    // Walks from the newest row and stops at the second success, which overwrites the first: the
    // login before the current one. With a single success that one is given, and with none last is
    // left unchanged.
    for (auto it = log_.rbegin(); it != log_.rend() && seen < 2; ++it)
        if (it->Succeeded && it->UserID == userId) {
            last = login::LoginRecord{it->Login, it->IP, it->CreatedAt};
            ++seen;
        }
    return {};
}

std::pair<login::Verdict, store::Error>
FakeAttemptLog::decideAttempt(const std::string &ip, const std::string &login,
                              std::optional<std::int64_t> userId, login::Verdict verdict,
                              store::Time at, const login::Thresholds &limits,
                              const login::AttemptExtras &) {
    // The fake knows the rules as they are with every option off.
    std::lock_guard lock(mu_);
    if (failsNow())
        return {login::Verdict::DecisionFailed, plannedFailure()};
    login::Verdict outcome = verdict;
    if (verdict != login::Verdict::LookupFailed) {
        // The ban is tested before the lock, so it wins when both apply. The current attempt is
        // not in the log yet: with a limit of 3, three failures are let through to their own
        // verdict and the fourth attempt is refused. A limit of zero or less refuses at once.
        if (failuresSince(log_, [&](const Attempt &a) { return a.IP == ip; }) >= limits.IPBan)
            outcome = login::Verdict::Banned;
        else if (userId && failuresSince(log_, [&](const Attempt &a) {
                               return a.UserID == userId;
                           }) >= limits.UserLock)
            outcome = login::Verdict::Locked;
    }
    // Refused attempts and failed lookups are stored as failures too, so they add to later counts.
    log_.push_back({static_cast<std::int64_t>(log_.size() + 1), at, userId, login, ip,
                    outcome == login::Verdict::Granted});
    return {outcome, {}};
}

store::Error FakeAttemptLog::readReport(const login::Thresholds &limits, login::ReportLists &report) {
    std::lock_guard lock(mu_);
    if (failsNow())
        return plannedFailure();
    auto byAddress = stateOf<std::string>(
        log_, [](const Attempt &a) { return std::optional<std::string>(a.IP); });
    auto byAccount = stateOf<std::int64_t>(log_, [](const Attempt &a) { return a.UserID; });
    report.BannedIPs =
        reportOrder(byAddress, limits.IPBan, [](const std::string &ip, bool) { return ip; });
    // The login shown: typed at the account's first success, else at its first attempt.
    report.LockedUsers =
        reportOrder(byAccount, limits.UserLock, [this](std::int64_t id, bool succeeded) {
            // The id was taken from log_, whose rows are in order, so the first match is the
            // earliest one. The lock is already held here.
            for (const Attempt &a : log_)
                if (a.UserID == id && (!succeeded || a.Succeeded))
                    return a.Login;
            return std::string();
        });
    return {};
}

store::Error FakeAttemptLog::ping() {
    std::lock_guard lock(mu_);
    if (failsNow())
        return plannedFailure();
    return {};
}

} // namespace qiro::testing
