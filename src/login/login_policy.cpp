#include "login/login_policy.hpp"

#include "login/client_address.hpp"
#include "login/password_hash.hpp"
#include "login/store_diagnostics.hpp"
#include "text/failure.hpp"

#include <openssl/crypto.h>

#include <chrono>

namespace qiro::login {

namespace {
constexpr text::ErrorText<LoginErrc> Texts[] = {
    {LoginErrc::BannedIP, "Banned IP"},
    {LoginErrc::LockedUser, "Locked user"},
    {LoginErrc::UserNotFound, "Not found user"},
    {LoginErrc::WrongPassword, "Wrong password"},
};

bool equalHashes(const std::string &a, const std::string &b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
} // namespace

const std::error_category &loginCategory() {
    static constinit const text::ErrorCategory<LoginErrc> category{"login", Texts,
                                                                   "unknown login failure"};
    return category;
}

std::error_code make_error_code(LoginErrc e) { return {static_cast<int>(e), loginCategory()}; }

const std::error_code ErrBannedIP = make_error_code(LoginErrc::BannedIP);
const std::error_code ErrLockedUser = make_error_code(LoginErrc::LockedUser);
const std::error_code ErrUserNotFound = make_error_code(LoginErrc::UserNotFound);
const std::error_code ErrWrongPassword = make_error_code(LoginErrc::WrongPassword);

namespace {

// What the attempt comes to unless its address or account is refused. The digest is taken
// for every attempt, so that the database can decide and record in one step; no answer
// depends on it unless both tests let the attempt through.
Verdict verdictFor(const std::optional<User> &account, const std::string &password) {
    if (!account)
        return Verdict::NoAccount;
    return equalHashes(calcPassHash(password, account->Salt), account->PasswordHash)
               ? Verdict::Granted
               : Verdict::WrongPassword;
}

// The result of a decided attempt; \p cause is the failure behind a refusal that is no
// failure kind.
LoginResult conclude(Verdict outcome, const std::optional<User> &account,
                     const store::Error &cause) {
    LoginResult r;
    switch (outcome) {
    case Verdict::Granted:
        r.Account = account;
        return r;
    case Verdict::Banned:
        r.Err = ErrBannedIP;
        return r;
    case Verdict::Locked:
        r.Err = ErrLockedUser;
        return r;
    case Verdict::DeviceRefused:
        r.Err = ErrLockedUser;
        r.ByDevice = true;
        return r;
    case Verdict::NoAccount:
        r.Err = ErrUserNotFound;
        return r;
    case Verdict::WrongPassword:
        r.Err = ErrWrongPassword;
        return r;
    case Verdict::LookupFailed:
    case Verdict::DecisionFailed:
    case Verdict::AccountChanged:
        break;
    }
    r.Err = cause.Code;
    r.Message = cause.Message;
    return r;
}

} // namespace

AttemptExtras LoginPolicy::extrasFor(const std::string &addr, const std::optional<User> &account,
                                     const std::optional<DeviceClaim> &claim) const {
    AttemptExtras extras;
    extras.TrustedAddress =
        !limits_.TrustedAddresses.empty() && isTrustedAddress(limits_.TrustedAddresses, addr);
    if (limits_.BanIPv6Prefix > 0)
        extras.BanKey = ipv6BanKey(addr, limits_.BanIPv6Prefix);
    if (!account || !devices_ || limits_.TrustedDevices <= 0)
        return extras;
    // A cookie for another account gives nothing: the attempt is judged as without one,
    // and a success makes a device of its own.
    if (claim && claim->UserId == account->ID)
        extras.Device = claim->Device;
    else if (std::string fresh = newDeviceId(); !fresh.empty())
        extras.NewDevice = std::move(fresh);
    return extras;
}

LoginResult LoginPolicy::attemptLogin(const LoginAttempt &attempt) const {
    const std::string &loginName = attempt.Login;
    const std::string &password = attempt.Password;
    const std::string &addr = attempt.Address;
    store::Time at = attempt.At;
    // One time for the whole attempt: the lookup, the decision and, past a held lock, the
    // refusal's row.
    store::DeadlineScope deadline(std::chrono::steady_clock::now() + limits_.AttemptBudget);

    std::optional<DeviceClaim> claim;
    if (devices_ && limits_.TrustedDevices > 0)
        claim = attempt.Device;

    // An account read by an earlier attempt with this name: the lookup is made again in
    // the attempt's own step, which decides only while it answers the same.
    if (std::optional<User> kept = accounts_.find(loginName)) {
        AttemptExtras extras = extrasFor(addr, kept, claim);
        auto [outcome, err] = log_.decideKnownAttempt(
            addr, loginName, *kept, verdictFor(kept, password), at, limits_, extras);
        if (outcome != Verdict::AccountChanged)
            return finish(conclude(outcome, kept, err), extras);
        accounts_.erase(loginName);
    }

    std::optional<User> account;
    Verdict verdict = Verdict::NoAccount;
    User found;
    store::Error lookupErr = log_.findUserByLogin(loginName, found);
    if (lookupErr == store::Errc::NoRows) {
        lookupErr = {};
    } else if (lookupErr) {
        noteStoreFailure("account lookup", lookupErr);
        verdict = Verdict::LookupFailed;
    } else {
        accounts_.put(loginName, found);
        account = std::move(found);
        verdict = verdictFor(account, password);
    }

    std::optional<std::int64_t> userId;
    if (account)
        userId = account->ID;
    AttemptExtras extras = extrasFor(addr, account, claim);
    auto [outcome, err] = log_.decideAttempt(addr, loginName, userId, verdict, at, limits_, extras);
    return finish(conclude(outcome, account, lookupErr ? lookupErr : err), extras);
}

LoginResult LoginPolicy::finish(LoginResult result, const AttemptExtras &extras) const {
    if (result.Account && devices_) {
        const std::optional<std::string> &device = extras.Device ? extras.Device : extras.NewDevice;
        if (device)
            result.Device = *device;
    }
    result.CooloffRunning =
        (result.Err == ErrBannedIP && limits_.BanCooloff.count() > 0) ||
        (result.Err == ErrLockedUser && !result.ByDevice && limits_.LockCooloff.count() > 0);
    return result;
}

std::optional<User> getCurrentUser(AttemptLog &log, const std::optional<std::string> &userId) {
    User user;
    store::Error err = log.findUserById(userId, user);
    if (err && err != store::Errc::NoRows)
        noteStoreFailure("user page", err);
    if (err)
        return std::nullopt;
    noteStoreAnswer();
    return user;
}

} // namespace qiro::login
