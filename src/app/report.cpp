/*
 * Reads the banned addresses and locked users from the log and shapes them into one map value.
 */
#include "app/report.hpp"

namespace qiro::app {

store::Error buildReport(login::AttemptLog &log, const login::Thresholds &limits,
                         tmpl::Value &out) {
    login::ReportLists report;
    if (store::Error err = log.readReport(limits, report))
        return err;
    // With nothing banned or locked the lists are empty, yet both keys are still present.
    tmpl::List ipList(report.BannedIPs.begin(), report.BannedIPs.end());
    tmpl::List loginList(report.LockedUsers.begin(), report.LockedUsers.end());
    out = tmpl::Value(tmpl::Map{{"banned_ips", tmpl::Value(std::move(ipList))},
                                {"locked_users", tmpl::Value(std::move(loginList))}});
    return {};
}

} // namespace qiro::app
