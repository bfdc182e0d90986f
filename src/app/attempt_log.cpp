/*
 * Decides an attempt for an account read earlier, provided a second read under the same login
 * still yields the same id, login, hash and salt.
 */
#include "app/attempt_log.hpp"

namespace qiro::app {

namespace {
bool sameAccount(const User &a, const User &b) {
    return a.ID == b.ID && a.Login == b.Login && a.PasswordHash == b.PasswordHash &&
           a.Salt == b.Salt;
}
} // namespace

std::pair<Verdict, store::Error>
AttemptLog::decideKnownAttempt(const std::string &ip, const std::string &login, const User &known,
                               Verdict verdict, store::Time at, const Thresholds &limits,
                               const AttemptExtras &extras) {
    User now;
    // A failed lookup also ends as AccountChanged, its error dropped, before decideAttempt runs.
    if (findUserByLogin(login, now) || !sameAccount(known, now))
        return {Verdict::AccountChanged, {}};
    return decideAttempt(ip, login, known.ID, verdict, at, limits, extras);
}

} // namespace qiro::app
