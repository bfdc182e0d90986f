#include "ops/guard_watch.hpp"

#include "login_db/login_state.hpp"
#include "login_db/mariadb_attempt_log.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

namespace qiro::ops {

namespace {

std::int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string localMinute(std::chrono::system_clock::time_point t) {
    std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&s, &tm);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return std::string(buf, n);
}

store::Error readTop(store::Db &db, std::string_view column, std::int64_t floorId,
                     store::Time since, std::vector<FailureCount> &out) {
    std::string sql = "SELECT " + std::string(column) +
                      ", COUNT(1) AS n FROM login_log WHERE id > ? AND created_at >= ? AND "
                      "succeeded = 0 GROUP BY " +
                      std::string(column) + " ORDER BY n DESC, " + std::string(column) +
                      " LIMIT 10";
    store::Error err;
    store::Rows rows = db.query(sql, {floorId, since}, err);
    if (err)
        return err;
    out.clear();
    while (rows.next()) {
        FailureCount c;
        if (store::Error e = rows.scan({&c.Key, &c.Failures}))
            return e;
        out.push_back(std::move(c));
    }
    return rows.err();
}

store::Error readHour(store::Db &db, GuardSnapshot &s) {
    using namespace std::chrono;
    system_clock::time_point now = s.At;
    // Minutes start on the minute, in the process's clock as the rows were written.
    auto thisMinute = floor<minutes>(now);
    store::Time since = thisMinute - minutes(59);
    s.Minutes.clear();
    for (int k = 59; k >= 0; --k)
        s.Minutes.push_back({localMinute(thisMinute - minutes(k)), 0, 0});

    // The hour is read among the newest HourRowLimit rows by id, however far apart their
    // ids are (a prune, a bulk load, a cluster's id step): the row just past them, when
    // there is one, bounds the reads below, and says that the limit cut the hour when it
    // was itself written within it.
    std::int64_t floorId = 0;
    bool past = false;
    {
        store::Time beyondAt{};
        store::Error e = db.queryRow("SELECT id, created_at FROM login_log ORDER BY id DESC "
                                     "LIMIT 1 OFFSET ?",
                                     {HourRowLimit}, {&floorId, &beyondAt});
        if (e && e != store::Errc::NoRows)
            return e;
        past = !e && beyondAt >= since;
        if (e)
            floorId = 0;
    }
    store::Error err;
    store::Rows rows = db.query(
        "SELECT DATE_FORMAT(created_at, '%Y-%m-%d %H:%i') AS m, succeeded, COUNT(1) "
        "FROM login_log WHERE id > ? AND created_at >= ? GROUP BY m, succeeded",
        {floorId, since}, err);
    if (err)
        return err;
    while (rows.next()) {
        std::string minute;
        std::int64_t succeeded = 0;
        std::int64_t n = 0;
        if (store::Error e = rows.scan({&minute, &succeeded, &n}))
            return e;
        for (MinuteCount &m : s.Minutes)
            if (m.Minute == minute)
                (succeeded ? m.Succeeded : m.Failed) += n;
    }
    if (store::Error e = rows.err())
        return e;
    s.HourTruncated = past;
    if (store::Error e = readTop(db, "ip", floorId, since, s.TopAddresses))
        return e;
    return readTop(db, "login", floorId, since, s.TopLogins);
}

// The locked accounts in the report's order and with its logins (lockedUsers, which also
// mends the state rows it reads), each with its id and whether its users row is still
// there. The ids come from a second read of the state, in the report's order: its logins
// must be the report's, else the state changed between the two reads and both are read
// again.
store::Error readLocked(store::Db &db, const login::Thresholds &limits, std::vector<LockedAccount> &out) {
    for (int round = 0; round < 3; ++round) {
        auto [logins, err] = login_db::lockedUsers(db, limits);
        if (err)
            return err;
        store::Rows rows = db.query(
            "SELECT s.user_id, u.id IS NULL, IFNULL(IFNULL((SELECT f.login FROM login_log f "
            "WHERE f.user_id = s.user_id AND f.succeeded = 1 ORDER BY f.id LIMIT 1), (SELECT "
            "f.login FROM login_log f WHERE f.user_id = s.user_id ORDER BY f.id LIMIT 1)), '') "
            "FROM user_state s LEFT JOIN users u ON u.id = s.user_id WHERE s.failures >= ? "
            "ORDER BY s.last_success_id <> 0, s.user_id",
            {limits.UserLock}, err);
        if (err)
            return err;
        out.clear();
        while (rows.next()) {
            LockedAccount a;
            std::int64_t removed = 0;
            if (store::Error e = rows.scan({&a.UserId, &removed, &a.Login}))
                return e;
            a.Removed = removed != 0;
            out.push_back(std::move(a));
        }
        if (store::Error e = rows.err())
            return e;
        bool same = out.size() == logins.size();
        for (std::size_t i = 0; same && i < out.size(); ++i)
            same = out[i].Login == logins[i];
        if (same)
            return {};
    }
    return {store::make_error_code(store::Errc::Server),
            "the login state keeps changing under the dashboard", 0};
}

} // namespace

// The outcome of one probe, shared with the thread that runs it: the probe's caller may
// give up and leave before the database answers.
struct GuardWatch::Probe {
    std::mutex Mu;
    std::condition_variable Done;
    bool Finished = false;
    std::string Problem;
};

GuardWatch::GuardWatch(store::Db &db, login::Thresholds limits) : db_(db), limits_(limits) {}

GuardWatch::~GuardWatch() {
    {
        std::lock_guard lock(wakeMu_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    std::lock_guard lock(currentMu_);
    if (probeThread_.joinable())
        probeThread_.join();
}

bool GuardWatch::dashboardWatched() const {
    std::int64_t last = lastView_.load(std::memory_order_relaxed);
    return last != 0 &&
           steadyNanos() - last <
               std::chrono::duration_cast<std::chrono::nanoseconds>(DashboardViewWindow).count();
}

std::optional<std::string> GuardWatch::probe(std::chrono::milliseconds limit) {
    std::shared_ptr<Probe> probe;
    {
        // A probe still waiting for the database is joined rather than doubled: however
        // many ask, at most one statement waits on a database that does not answer.
        std::lock_guard lock(currentMu_);
        if (current_) {
            std::lock_guard probeLock(current_->Mu);
            if (!current_->Finished)
                probe = current_;
        }
        if (!probe) {
            probe = std::make_shared<Probe>();
            // The one before has finished: its thread ends at once.
            if (probeThread_.joinable())
                probeThread_.join();
            try {
                probeThread_ = std::thread([probe, &db = db_] {
                    std::int64_t one = 0;
                    store::Error err = db.queryRow("SELECT 1", {}, {&one});
                    {
                        std::lock_guard lock(probe->Mu);
                        probe->Finished = true;
                        if (err)
                            probe->Problem =
                                "the database failed: " +
                                (err.Message.empty() ? err.Code.message() : err.Message);
                    }
                    probe->Done.notify_all();
                });
            } catch (const std::system_error &e) {
                return std::string("cannot start the probe: ") + e.what();
            }
            current_ = probe;
        }
    }
    std::unique_lock lock(probe->Mu);
    if (!probe->Done.wait_for(lock, limit, [&] { return probe->Finished; }))
        return "the database did not answer within " + std::to_string(limit.count()) + " ms";
    if (probe->Problem.empty())
        return std::nullopt;
    return probe->Problem;
}

GuardSnapshot GuardWatch::compute(const GuardSnapshot *previous, bool withHour) {
    store::Db &db = db_;
    GuardSnapshot s;
    s.At = std::chrono::system_clock::now();
    if (std::optional<std::string> problem = probe(std::chrono::seconds(1)))
        s.DatabaseProblem = *problem;
    if (previous) {
        s.HasState = previous->HasState;
        s.Banned = previous->Banned;
        s.Locked = previous->Locked;
        s.Minutes = previous->Minutes;
        s.TopAddresses = previous->TopAddresses;
        s.TopLogins = previous->TopLogins;
    }
    // A database that does not answer is not asked again until it does: the reads would
    // only wait for it.
    if (!s.DatabaseProblem.empty()) {
        s.StateProblem = s.DatabaseProblem;
        return s;
    }
    GuardSnapshot fresh = s;
    store::Error err = login_db::verifyState(db);
    std::vector<std::string> banned;
    std::vector<LockedAccount> locked;
    if (!err)
        std::tie(banned, err) = login_db::bannedIPs(db, limits_);
    if (!err)
        err = readLocked(db, limits_, locked);
    if (!err && withHour)
        err = readHour(db, fresh);
    if (err) {
        s.StateProblem = err.Message.empty() ? err.Code.message() : err.Message;
        return s;
    }
    fresh.Banned = std::move(banned);
    fresh.Locked = std::move(locked);
    fresh.HasState = true;
    return fresh;
}

void GuardWatch::noteDashboardView() {
    bool watched = dashboardWatched();
    lastView_.store(steadyNanos(), std::memory_order_relaxed);
    if (watched)
        return;
    {
        std::lock_guard lock(wakeMu_);
        wakeNow_ = true;
    }
    wake_.notify_all();
}

void GuardWatch::start() {
    thread_ = std::thread([this] {
        for (;;) {
            std::shared_ptr<const GuardSnapshot> previous = latest();
            // The hour is read for a dashboard that is open only: nobody else shows it.
            auto next = std::make_shared<const GuardSnapshot>(
                compute(previous.get(), dashboardWatched()));
            {
                std::lock_guard lock(latestMu_);
                latest_ = std::move(next);
            }
            std::unique_lock lock(wakeMu_);
            wake_.wait_for(lock, GuardWatchInterval, [this] { return wakeNow_ || stopping_; });
            if (stopping_)
                return;
            wakeNow_ = false;
        }
    });
}

std::shared_ptr<const GuardSnapshot> GuardWatch::latest() const {
    std::lock_guard lock(latestMu_);
    return latest_;
}

} // namespace qiro::ops
