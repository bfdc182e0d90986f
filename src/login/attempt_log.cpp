/*
 * Supplies the parts of the attempt log that need no particular store: the two-step decision for
 * an account read earlier, and the report's JSON text.
 */
#include "login/attempt_log.hpp"

#include "text/js_text.hpp"

namespace qiro::login {

namespace {
// LastLogin is not compared: AccountCache drops it, so a kept account could differ from a fresh
// one there.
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
    // Any lookup error, NoRows included, also ends as AccountChanged with no error beside it;
    // attemptLogin then erases the kept account and looks it up anew.
    if (findUserByLogin(login, now) || !sameAccount(known, now))
        return {Verdict::AccountChanged, {}};
    return decideAttempt(ip, login, known.ID, verdict, at, limits, extras);
}

namespace {
void appendList(std::string &out, const std::vector<std::string> &items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        // No comma precedes the first item, so an empty list gives [].
        if (i > 0)
            out += ',';
        text::appendJsonString(out, items[i]);
    }
    out += ']';
}
} // namespace

std::string reportJson(const ReportLists &report) {
    std::string out = "{\"banned_ips\":";
    appendList(out, report.BannedIPs);
    out += ",\"locked_users\":";
    appendList(out, report.LockedUsers);
    out += '}';
    return out;
}

} // namespace qiro::login
