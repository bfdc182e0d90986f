/*
 * Decides login attempts against the accounts and the attempt log, and reads the environment
 * settings for the store and the thresholds. attemptLogin works out the verdict that the account
 * and password alone would give and hands it to decideAttempt, whose answer is final and is mapped
 * to the login error codes. The queries here go through the shared db pointer, so it must be set
 * before any of them runs. The ban and lock tests compare counts with the two threshold globals,
 * which hold their defaults until loadThresholds replaces them.
 */
#include "app/db.hpp"

#include "app/login_state.hpp"
#include "app/store_diagnostics.hpp"
#include "app/util.hpp"
#include "text/decimal.hpp"
#include "web/form.hpp"

#include <openssl/crypto.h>

namespace qiro::app {

std::unique_ptr<store::Db> db;
std::int64_t UserLockThreshold = 3;
std::int64_t IPBanThreshold = 10;

namespace {
// Gives the LoginErrc values their texts, so that a refusal and a store failure can both travel as
// a std::error_code in LoginResult.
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
} // namespace

const std::error_category &loginCategory() {
    // Error codes compare equal only when their categories are the same object, hence one instance
    // for the process. Being built on first use, it is also ready for the Err constants below,
    // which are initialised at start-up.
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

store::Config configFromEnv() {
    store::Config config;
    config.User = getEnv("QIRO_DB_USER", "root");
    config.Password = getEnv("QIRO_DB_PASSWORD", "");
    config.Host = getEnv("QIRO_DB_HOST", "localhost");
    config.Port = getEnv("QIRO_DB_PORT", "3306");
    config.Database = getEnv("QIRO_DB_NAME", "qiro_qualifier");
    return config;
}

namespace {
bool readThreshold(const char *name, const char *def, std::int64_t &out, std::string &error) {
    std::string text = getEnv(name, def);
    if (parseThreshold(text, out))
        return true;
    error = std::string(name) + ": invalid threshold \"" + text + "\"";
    return false;
}

// A count of attempts after the latest success of one key; a missing row counts as none.
std::pair<std::int64_t, store::Error> countSinceSuccess(std::string_view sql, store::Arg key) {
    store::NullableInt failures;
    // The key is bound twice: once to pick the rows counted, once in the subquery that finds the
    // latest success.
    store::Error err = db->queryRow(sql, {key, key}, {&failures});
    if (err == store::Errc::NoRows)
        return {0, {}};
    if (err)
        return {0, err};
    return {failures.Value, {}};
}
} // namespace

namespace {
// A count setting: decimal digits only, from \p least to \p most.
bool readCount(const char *name, const char *def, std::uint64_t least, std::uint64_t most,
               std::uint64_t &out, std::string &error) {
    std::string text = getEnv(name, def);
    std::uint64_t v = 0;
    // The length test comes before parsing: any number of 18 digits fits in 64 bits. The output is
    // written only when the range holds too.
    if (text.size() <= 18 && text::parseDigits(text, most, v) && v >= least) {
        out = v;
        return true;
    }
    error = std::string(name) + ": invalid value \"" + text + "\" (a whole number from " +
            std::to_string(least) + " to " + std::to_string(most) + ")";
    return false;
}
} // namespace

bool loadPoolSettings(store::Config &config, std::string &error) {
    std::uint64_t maxOpen = 0;
    std::uint64_t maxIdle = 0;
    std::uint64_t wait = 0;
    std::uint64_t reuse = 0;
    // The order matters: maxOpen is read first because it is both the default and the upper bound
    // of maxIdle. With QIRO_DB_MAX_OPEN at 8, an unset QIRO_DB_MAX_IDLE gives 8 and a setting of 9
    // is refused. The values stay in locals until all four have passed.
    if (!readCount("QIRO_DB_MAX_OPEN", "32", 1, 100000, maxOpen, error) ||
        !readCount("QIRO_DB_MAX_IDLE", std::to_string(maxOpen).c_str(), 0, maxOpen, maxIdle,
                   error) ||
        !readCount("QIRO_DB_WAIT_MS", "60000", 0, 3600000, wait, error) ||
        !readCount("QIRO_DB_REUSE_STATEMENTS", "0", 0, 1, reuse, error))
        return false;
    config.MaxOpen = maxOpen;
    config.ReuseStatements = reuse == 1;
    config.MaxIdle = maxIdle;
    config.Wait = std::chrono::milliseconds(wait);
    return true;
}

bool loadThresholds(std::string &error) {
    // The lock threshold is read first; when it is invalid, the ban threshold is not read at all.
    return readThreshold("QIRO_USER_LOCK_THRESHOLD", "3", UserLockThreshold, error) &&
           readThreshold("QIRO_IP_BAN_THRESHOLD", "10", IPBanThreshold, error);
}

store::Error findUserByLogin(const std::string &login, User &user) {
    return db->queryRow("SELECT id, login, password_hash, salt FROM users WHERE login = ?",
                        {std::string_view(login)},
                        {&user.ID, &user.Login, &user.PasswordHash, &user.Salt});
}

// "After" goes by row id, not by created_at. IFNULL turns a missing success into 0, so that all
// rows of the address count. With rows 4 failed, 7 succeeded, 9 and 12 failed, the subquery gives
// 7 and the count is 2; no success can lie above the latest one, so the rows counted are failures.
std::pair<std::int64_t, store::Error> ipFailures(const std::string &ip) {
    return countSinceSuccess(
        "SELECT COUNT(1) AS failures FROM login_log WHERE ip = ? AND id > IFNULL((select id from "
        "login_log where ip = ? AND succeeded = 1 ORDER BY id DESC LIMIT 1), 0);",
        std::string_view(ip));
}

std::pair<std::int64_t, store::Error> userFailures(std::int64_t userId) {
    return countSinceSuccess(
        "SELECT COUNT(1) AS failures FROM login_log WHERE user_id = ? AND id > IFNULL((select id "
        "from login_log where user_id = ? AND succeeded = 1 ORDER BY id DESC LIMIT 1), 0);",
        userId);
}

std::pair<bool, store::Error> isBannedIP(const std::string &ip) {
    auto [failures, err] = ipFailures(ip);
    // False beside an error means "not known", so callers must look at the error too. At the
    // default threshold of 10, nine failures give false and ten give true.
    return {!err && failures >= IPBanThreshold, err};
}

std::pair<bool, store::Error> isLockedUser(const User *user) {
    if (user == nullptr)
        return {false, {}};
    auto [failures, err] = userFailures(user->ID);
    return {!err && failures >= UserLockThreshold, err};
}

store::Error createLoginLog(bool succeeded, const std::string &remoteAddr, const std::string &login,
                            const User *user) {
    // Stays NULL without an account: such a row counts against the address in ipFailures but
    // matches no account in userFailures.
    store::Arg userId = store::Null{};
    if (user != nullptr)
        userId = user->ID;
    return db->exec("INSERT INTO login_log (`created_at`, `user_id`, `login`, `ip`, `succeeded`) "
                    "VALUES (?,?,?,?,?)",
                    {std::chrono::system_clock::now(), userId, std::string_view(login),
                     std::string_view(remoteAddr), std::int64_t{succeeded ? 1 : 0}});
}

namespace {
// CRYPTO_memcmp takes the same time wherever the first difference lies, so the timing does not
// tell how much of a hash matched. The sizes are compared first because it reads the same number
// of bytes from both sides.
bool equalHashes(const std::string &a, const std::string &b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
} // namespace

LoginResult attemptLogin(http::Request &request) {
    std::string loginName = web::formField(request, "login");
    std::string password = web::formField(request, "password");
    std::string addr = remoteAddr(request);
    store::Time at = std::chrono::system_clock::now();

    // What the attempt comes to unless its address or account is refused. The digest is
    // taken for every attempt, so that the database can decide and record in one step;
    // no answer depends on it unless both tests let the attempt through.
    User user;
    std::optional<std::int64_t> userId;
    Verdict verdict = Verdict::NoAccount;
    store::Error lookupErr = findUserByLogin(loginName, user);
    if (lookupErr == store::Errc::NoRows) {
        // A name without an account is an ordinary outcome. Clearing the error keeps NoRows from
        // being taken for the cause of a store failure at the end.
        lookupErr = {};
    } else if (lookupErr) {
        noteStoreFailure("account lookup", lookupErr);
        verdict = Verdict::LookupFailed;
    } else {
        userId = user.ID;
        verdict = equalHashes(calcPassHash(password, user.Salt), user.PasswordHash)
                      ? Verdict::Granted
                      : Verdict::WrongPassword;
    }

    // The verdict is only a proposal: Banned or Locked may come back in its place, even when the
    // password matched. The call is made after a failed lookup too, so that this attempt is also
    // passed on for recording.
    auto [outcome, err] = decideAttempt(addr, loginName, userId, verdict, at);
    switch (outcome) {
    case Verdict::Granted:
        // The one return that carries an account; each refusal leaves Account empty.
        return {user, {}, {}};
    case Verdict::Banned:
        return {std::nullopt, ErrBannedIP, {}};
    case Verdict::Locked:
        return {std::nullopt, ErrLockedUser, {}};
    case Verdict::NoAccount:
        return {std::nullopt, ErrUserNotFound, {}};
    case Verdict::WrongPassword:
        return {std::nullopt, ErrWrongPassword, {}};
    case Verdict::LookupFailed:
        break;
    }
    // After a failed lookup its own error is the cause. When the lookup worked, LookupFailed can
    // only have come from decideAttempt, and err holds the reason.
    const store::Error &cause = lookupErr ? lookupErr : err;
    return {std::nullopt, cause.Code, cause.Message};
}

std::optional<User> getCurrentUser(const std::optional<std::string> &userId) {
    User user;
    // Without a session id NULL is bound; in SQL "id = NULL" is true for no row, so the query
    // finds no account.
    store::Arg id = store::Null{};
    if (userId)
        id = std::string_view(*userId);
    store::Error err = db->queryRow("SELECT id, login, password_hash, salt FROM users WHERE id = ?",
                                    {id}, {&user.ID, &user.Login, &user.PasswordHash, &user.Salt});
    // An id that matches no account says nothing about the store's health, so only other errors
    // are noted.
    if (err && err != store::Errc::NoRows)
        noteStoreFailure("user page", err);
    if (err)
        return std::nullopt;
    noteStoreAnswer();
    return user;
}

} // namespace qiro::app
