#pragma once

// What the operator's side shows of the guard, computed in the background: the banned
// addresses and locked logins, the last hour of attempts, and whether the database
// answers. A scrape or a dashboard reads the latest result and never waits for the
// database itself.

#include "login/rules.hpp"
#include "login_db/db_settings.hpp"
#include "store/store.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qiro::ops {

/// One minute of the last hour: its local "YYYY-MM-DD HH:MM" and the attempts in it.
struct MinuteCount {
    std::string Minute;
    std::int64_t Succeeded = 0;
    std::int64_t Failed = 0;
};

/// A key (an address or a typed login) and its failed attempts in the last hour.
struct FailureCount {
    std::string Key;
    std::int64_t Failures = 0;
};

/// A locked account as the report lists it, and the account it is.
struct LockedAccount {
    std::string Login;       ///< the login the report shows for it
    std::int64_t UserId = 0; ///< the account's id in the log
    bool Removed = false;    ///< no row of users has the id any more
};

/// One computation of the guard's state.
struct GuardSnapshot {
    std::chrono::system_clock::time_point At;
    /// Empty when the database answered the probe within 1 s, else why not.
    std::string DatabaseProblem;
    /// Empty when the lists below were read, else the store's failure; the lists then
    /// hold those of the last computation that succeeded.
    std::string StateProblem;
    bool HasState = false;
    std::vector<std::string> Banned;
    /// In the report's order, with the report's logins.
    std::vector<LockedAccount> Locked;
    /// The 60 minutes up to the current one, oldest first.
    std::vector<MinuteCount> Minutes;
    std::vector<FailureCount> TopAddresses;
    std::vector<FailureCount> TopLogins;
    /// True when the hour held more rows than the look reads (HourRowLimit).
    bool HourTruncated = false;
};

/// The newest log rows read for the hour's figures: the look stays bounded on a large
/// log under a flood, at the price of an hour seen partly.
inline constexpr std::int64_t HourRowLimit = 200000;
/// How often the state is computed again.
inline constexpr std::chrono::seconds GuardWatchInterval{5};
/// How long after the dashboard last asked for its data the hour's figures are still read.
inline constexpr std::chrono::seconds DashboardViewWindow{30};

/// The operator's side of one service: computes the guard's state from the store in the
/// background and keeps the latest result.
class GuardWatch {
  public:
    /// Watches \p db (which must outlive the watch) under \p limits; nothing runs before
    /// start().
    GuardWatch(store::Db &db, login::Thresholds limits);
    /// Stops the background thread and joins it and the latest probe's thread (which may
    /// wait for the database as long as any statement does).
    ~GuardWatch();
    GuardWatch(const GuardWatch &) = delete;
    GuardWatch &operator=(const GuardWatch &) = delete;

    /// The store handle watched.
    store::Db &db() const { return db_; }
    /// The thresholds and options the state is computed under.
    const login::Thresholds &limits() const { return limits_; }

    /// Runs "SELECT 1" on the database, waiting at most \p limit: none when it answered,
    /// else the reason. At most one probe is outstanding: a caller that finds one still
    /// waiting for the database waits for that one's answer instead (\p limit at most).
    std::optional<std::string> probe(std::chrono::milliseconds limit);

    /// Computes one snapshot now, on the calling thread (the probe bounded to 1 s, the rest
    /// waiting for the database as any operation does). \p previous supplies the lists
    /// when they cannot be read. The hour's figures (three grouping reads of the log) are
    /// read only when \p withHour; otherwise those of \p previous are kept.
    GuardSnapshot compute(const GuardSnapshot *previous, bool withHour);

    /// Tells the watch that the dashboard is being looked at: the hour's figures are read
    /// while it was asked for within the last DashboardViewWindow, and right away when
    /// they were not.
    void noteDashboardView();

    /// Starts the background thread that computes a snapshot every GuardWatchInterval,
    /// until the watch is destroyed. Call once.
    void start();

    /// The latest snapshot; null before the first one is done.
    std::shared_ptr<const GuardSnapshot> latest() const;

  private:
    struct Probe;

    bool dashboardWatched() const;

    store::Db &db_;
    const login::Thresholds limits_;
    mutable std::mutex latestMu_;
    std::shared_ptr<const GuardSnapshot> latest_;
    // When the dashboard last asked for its data, in steady-clock nanoseconds; 0: never.
    std::atomic<std::int64_t> lastView_{0};
    // Wakes the watch early when the dashboard asks for an hour it has not read lately.
    std::mutex wakeMu_;
    std::condition_variable wake_;
    bool wakeNow_ = false;
    bool stopping_ = false;
    // The latest probe started and its thread; another starts only once it has finished.
    std::mutex currentMu_;
    std::shared_ptr<Probe> current_;
    std::thread probeThread_;
    std::thread thread_;
};

} // namespace qiro::ops
