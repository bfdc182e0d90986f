/*
 * Keeps copies of accounts in one map behind one mutex; find returns a copy, so callers hold no
 * reference into the map.
 */
#include "login/account_cache.hpp"

namespace qiro::login {

std::optional<User> AccountCache::find(const std::string &login) const {
    std::lock_guard lock(mu_);
    auto it = accounts_.find(login);
    if (it == accounts_.end())
        return std::nullopt;
    return it->second;
}

void AccountCache::put(const std::string &login, const User &account) {
    if (login.size() > MaxLoginBytes)
        return;
    User kept = account;
    // A later find therefore returns the account without its last login.
    kept.LastLogin.reset();
    std::lock_guard lock(mu_);
    // Replacing a name already kept never clears the map, even at Capacity.
    if (accounts_.size() >= Capacity && accounts_.count(login) == 0)
        accounts_.clear();
    accounts_[login] = std::move(kept);
}

void AccountCache::erase(const std::string &login) {
    std::lock_guard lock(mu_);
    accounts_.erase(login);
}

} // namespace qiro::login
