#pragma once

// An attempt log held in memory, in place of the MariaDB one, so that the rule and the real
// handlers run without a database: the fuzz target of the whole service and the unit run
// of the rules' scenarios (whose database run checks it against MariaDB).

#include "login/attempt_log.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qiro::testing {

/// Text that no answer may carry unescaped: it marks values that came from outside.
inline constexpr const char *Marker = "<xss";
inline constexpr const char *BannedAddress = "10.0.0.66\"<xss>'&";
inline constexpr const char *MarkupLogin = "<xss>\"'&javascript:alert(1)";
inline constexpr const char *MarkupAddress = "<xss>192.0.2.66</xss>";

/// The accounts: ids 1 to 3 are "alice", "bob" and "carol", id 4 is MarkupLogin; each
/// with the password "<login>-password". The fixed rows (unless the log is made without
/// them): ten failures from BannedAddress, three of "carol" (locked), and two successes of
/// account 4 from MarkupAddress (its previous login). The rules it decides by are those
/// with every option off.
class FakeAttemptLog final : public login::AttemptLog {
  public:
    explicit FakeAttemptLog(bool fixedRows = true);
    /// A log without rows, holding \p accounts (their ids as given).
    explicit FakeAttemptLog(std::vector<login::User> accounts) : accounts_(std::move(accounts)) {}

    /// Forgets every attempt row but the fixed ones, and sets the fault plan: the
    /// \p failAt-th call from now (1 for the next one) fails as a broken connection, and
    /// changes nothing; 0 fails none.
    void reset(unsigned failAt);
    /// Number of attempt rows written since the last reset.
    std::size_t attemptsRecorded();

    store::Error findUserByLogin(const std::string &login, login::User &user) override;
    store::Error findUserById(const std::optional<std::string> &userId, login::User &user) override;
    store::Error findLastLogin(std::int64_t userId, std::optional<login::LoginRecord> &last) override;
    std::pair<login::Verdict, store::Error>
    decideAttempt(const std::string &ip, const std::string &login,
                  std::optional<std::int64_t> userId, login::Verdict verdict, store::Time at,
                  const login::Thresholds &limits, const login::AttemptExtras &extras) override;
    store::Error readReport(const login::Thresholds &limits, login::ReportLists &report) override;
    store::Error ping() override;

  private:
    struct Attempt {
        std::int64_t ID;
        store::Time CreatedAt;
        std::optional<std::int64_t> UserID;
        std::string Login, IP;
        bool Succeeded;
    };

    // Counts the call; true when the fault plan makes this one fail.
    bool failsNow();

    std::mutex mu_;
    std::vector<login::User> accounts_;
    std::vector<Attempt> log_;
    std::size_t fixed_ = 0; // rows present after a reset
    unsigned failAt_ = 0;
    unsigned calls_ = 0;
};

} // namespace qiro::testing
