#include "app/attempt_log.hpp"

namespace qiro::app {

namespace {
bool sameAccount(const User &a, const User &b) {
    return a.ID == b.ID && a.Login == b.Login && a.PasswordHash == b.PasswordHash &&
           a.Salt == b.Salt;
}
} // namespace

std::pair<Verdict, store::Error> AttemptLog::decideKnownAttempt(const std::string &ip,
                                                                const std::string &login,
                                                                const std::optional<User> &known,
                                                                Verdict verdict, store::Time at,
                                                                const Thresholds &limits) {
    User now;
    store::Error err = findUserByLogin(login, now);
    bool unchanged =
        err == store::Errc::NoRows ? !known : !err && known && sameAccount(*known, now);
    if (!unchanged)
        return {Verdict::AccountChanged, {}};
    std::optional<std::int64_t> userId;
    if (known)
        userId = known->ID;
    return decideAttempt(ip, login, userId, verdict, at, limits);
}

} // namespace qiro::app
