/*
 * Compares the login state with login_log, or rebuilds it first, and reports either through the
 * same two count lines.
 */
#include "admin/state.hpp"

#include "login_db/login_state.hpp"

namespace qiro::admin {

namespace {
std::string countsLine(const login_db::StateCheck &c) {
    return "addresses: " + std::to_string(c.AddressRows) + " rows, " +
           std::to_string(c.AddressesWrong) + " differing from the log\naccounts: " +
           std::to_string(c.AccountRows) + " rows, " + std::to_string(c.AccountsWrong) +
           " differing from the log\n";
}
} // namespace

Outcome checkLoginState(const Console &console, const Database &db) {
    auto [check, err] = login_db::checkState(db.Store);
    if (err)
        return storeFailure(err);
    console.print(countsLine(check));
    // The counts are already printed, so a refusal still shows them; one differing address and no
    // differing account sum to 1 and refuse.
    if (check.AddressesWrong + check.AccountsWrong != 0)
        return failure(Errc::Refused, "the login state differs from login_log; "
                                      "qiro-admin state rebuild recomputes it");
    return {};
}

Outcome rebuildLoginState(const Console &console, const Database &db) {
    if (store::Error e = login_db::installState(db.Store))
        return storeFailure(e);
    // The counts come from a fresh check after the install. If that check fails, the command fails
    // although installState has already succeeded.
    auto [check, err] = login_db::checkState(db.Store);
    if (err)
        return storeFailure(err);
    console.print("rebuilt the login state from login_log\n" + countsLine(check));
    return {};
}

} // namespace qiro::admin
