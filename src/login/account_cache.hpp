#pragma once

// Accounts read by recent login attempts, kept by the login name typed, so that the next
// attempt with that name can be decided in one statement instead of a lookup and then a
// decision (AttemptLog::decideKnownAttempt).

#include "login/user.hpp"

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace qiro::login {

/// The account the lookup found for a login name. Only a hint: the database reads the
/// account again within the attempt's own statement and decides only while it is still
/// the one kept; the attempt is decided anew, from a fresh lookup, when it is not. Names
/// that found no account are not kept: made-up names, as an attack sends them, would only
/// push the accounts out. Bounded: names of up to MaxLoginBytes, at most Capacity of them,
/// forgotten all at once when full. Safe to share between threads.
class AccountCache {
  public:
    static constexpr std::size_t Capacity = 32768;
    static constexpr std::size_t MaxLoginBytes = 255;

    /// The account kept for \p login, if any.
    std::optional<User> find(const std::string &login) const;
    /// Keeps \p account as the one the lookup of \p login found.
    void put(const std::string &login, const User &account);
    void erase(const std::string &login);

  private:
    mutable std::mutex mu_;
    std::unordered_map<std::string, User> accounts_;
};

} // namespace qiro::login
