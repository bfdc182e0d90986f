#include "app/report.hpp"

#include "app/db.hpp"

namespace qiro::app {

store::Error buildReport(tmpl::Value &out) {
    auto [ips, ipErr] = bannedIPs();
    auto [logins, loginErr] = lockedUsers();
    if (ipErr)
        return ipErr;
    if (loginErr)
        return loginErr;
    tmpl::List ipList(ips.begin(), ips.end());
    tmpl::List loginList(logins.begin(), logins.end());
    out = tmpl::Value(tmpl::Map{{"banned_ips", tmpl::Value(std::move(ipList))},
                                {"locked_users", tmpl::Value(std::move(loginList))}});
    return {};
}

} // namespace qiro::app
