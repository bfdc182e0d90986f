#include "app/login_policy.hpp"

#include "app/password_hash.hpp"
#include "app/store_diagnostics.hpp"
#include "web/form.hpp"

#include <openssl/crypto.h>

#include <chrono>

namespace qiro::app {

namespace {
class LoginCategory : public std::error_category {
  public:
    const char *name() const noexcept override { return "login"; }
    std::string message(int ev) const override {
        switch (static_cast<LoginErrc>(ev)) {
        case LoginErrc::BannedIP:
            return "Banned IP";
        case LoginErrc::LockedUser:
            return "Locked user";
        case LoginErrc::UserNotFound:
            return "Not found user";
        case LoginErrc::WrongPassword:
            return "Wrong password";
        }
        return "unknown login failure";
    }
};

bool equalHashes(const std::string &a, const std::string &b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
} // namespace

const std::error_category &loginCategory() {
    static const LoginCategory category;
    return category;
}

std::error_code make_error_code(LoginErrc e) { return {static_cast<int>(e), loginCategory()}; }

const std::error_code ErrBannedIP = make_error_code(LoginErrc::BannedIP);
const std::error_code ErrLockedUser = make_error_code(LoginErrc::LockedUser);
const std::error_code ErrUserNotFound = make_error_code(LoginErrc::UserNotFound);
const std::error_code ErrWrongPassword = make_error_code(LoginErrc::WrongPassword);

std::string remoteAddr(const http::Request &request) {
    std::string_view forwarded = request.header("X-Forwarded-For");
    if (!forwarded.empty())
        return std::string(forwarded);
    return request.peerAddress();
}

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
    switch (outcome) {
    case Verdict::Granted:
        return {account, {}, {}};
    case Verdict::Banned:
        return {std::nullopt, ErrBannedIP, {}};
    case Verdict::Locked:
        return {std::nullopt, ErrLockedUser, {}};
    case Verdict::NoAccount:
        return {std::nullopt, ErrUserNotFound, {}};
    case Verdict::WrongPassword:
        return {std::nullopt, ErrWrongPassword, {}};
    case Verdict::LookupFailed:
    case Verdict::AccountChanged:
        break;
    }
    return {std::nullopt, cause.Code, cause.Message};
}

} // namespace

LoginResult LoginPolicy::attemptLogin(http::Request &request) const {
    web::Form form = web::readForm(request);
    std::string loginName = form.field("login");
    std::string password = form.field("password");
    std::string addr = remoteAddr(request);
    store::Time at = std::chrono::system_clock::now();
    // One time for the whole attempt: the lookup, the decision and, past a held lock, the
    // refusal's row.
    store::DeadlineScope deadline(std::chrono::steady_clock::now() + limits_.AttemptBudget);

    // An account read by an earlier attempt with this name: the lookup is made again in
    // the attempt's own step, which decides only while it answers the same.
    if (std::optional<User> kept = accounts_.find(loginName)) {
        auto [outcome, err] = log_.decideKnownAttempt(addr, loginName, *kept,
                                                      verdictFor(kept, password), at, limits_);
        if (outcome != Verdict::AccountChanged)
            return conclude(outcome, kept, err);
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
    auto [outcome, err] = log_.decideAttempt(addr, loginName, userId, verdict, at, limits_);
    return conclude(outcome, account, lookupErr ? lookupErr : err);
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

} // namespace qiro::app
