#include "app/db.hpp"

#include "app/util.hpp"
#include "web/form.hpp"

#include <openssl/crypto.h>

namespace qiro::app {

std::unique_ptr<store::Db> db;
std::int64_t UserLockThreshold = 3;
std::int64_t IPBanThreshold = 10;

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
    store::Error err = db->queryRow(sql, {key, key}, {&failures});
    if (err == store::Errc::NoRows)
        return {0, {}};
    if (err)
        return {0, err};
    return {failures.Value, {}};
}
} // namespace

bool loadThresholds(std::string &error) {
    return readThreshold("QIRO_USER_LOCK_THRESHOLD", "3", UserLockThreshold, error) &&
           readThreshold("QIRO_IP_BAN_THRESHOLD", "10", IPBanThreshold, error);
}

store::Error findUserByLogin(const std::string &login, User &user) {
    return db->queryRow("SELECT id, login, password_hash, salt FROM users WHERE login = ?",
                        {std::string_view(login)},
                        {&user.ID, &user.Login, &user.PasswordHash, &user.Salt});
}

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
    store::Arg userId = store::Null{};
    if (user != nullptr)
        userId = user->ID;
    return db->exec("INSERT INTO login_log (`created_at`, `user_id`, `login`, `ip`, `succeeded`) "
                    "VALUES (?,?,?,?,?)",
                    {std::chrono::system_clock::now(), userId, std::string_view(login),
                     std::string_view(remoteAddr), std::int64_t{succeeded ? 1 : 0}});
}

namespace {
// Writes the attempt's row when the attempt ends, by whatever path, with the values the
// attempt holds at that moment.
class AttemptRecorder {
  public:
    AttemptRecorder(const bool &succeeded, const std::string &addr, const std::string &login,
                    const std::optional<User> &user)
        : succeeded_(succeeded), addr_(addr), login_(login), user_(user) {}
    ~AttemptRecorder() {
        // A lost row cannot be reported to anyone here; the outcome stands.
        createLoginLog(succeeded_, addr_, login_, user_ ? &*user_ : nullptr);
    }
    AttemptRecorder(const AttemptRecorder &) = delete;
    AttemptRecorder &operator=(const AttemptRecorder &) = delete;

  private:
    const bool &succeeded_;
    const std::string &addr_;
    const std::string &login_;
    const std::optional<User> &user_;
};

bool equalHashes(const std::string &a, const std::string &b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
} // namespace

LoginResult attemptLogin(http::Request &request) {
    bool succeeded = false;
    std::optional<User> user(std::in_place);
    std::string loginName = web::formField(request, "login");
    std::string password = web::formField(request, "password");
    std::string addr = remoteAddr(request);
    AttemptRecorder recorder(succeeded, addr, loginName, user);

    store::Error err = findUserByLogin(loginName, *user);
    if (err == store::Errc::NoRows) {
        user.reset();
    } else if (err) {
        return {std::nullopt, err.Code, err.Message};
    }

    if (auto [banned, banErr] = isBannedIP(addr); banned)
        return {std::nullopt, ErrBannedIP, {}};
    if (auto [locked, lockErr] = isLockedUser(user ? &*user : nullptr); locked)
        return {std::nullopt, ErrLockedUser, {}};
    if (!user)
        return {std::nullopt, ErrUserNotFound, {}};
    if (!equalHashes(calcPassHash(password, user->Salt), user->PasswordHash))
        return {std::nullopt, ErrWrongPassword, {}};

    succeeded = true;
    return {*user, {}, {}};
}

std::optional<User> getCurrentUser(const std::optional<std::string> &userId) {
    User user;
    store::Arg id = store::Null{};
    if (userId)
        id = std::string_view(*userId);
    store::Error err = db->queryRow("SELECT id, login, password_hash, salt FROM users WHERE id = ?",
                                    {id}, {&user.ID, &user.Login, &user.PasswordHash, &user.Salt});
    if (err)
        return std::nullopt;
    return user;
}

namespace {
// Phase 2 of both lists: entries that once succeeded, listed when their failures since
// the latest success reach the threshold.
store::Error appendSinceLatestSuccess(std::vector<std::string> &out, std::string_view groupSql,
                                      std::string_view countSql, bool byUser,
                                      std::int64_t threshold) {
    store::Error err;
    store::Rows rows = db->query(groupSql, {}, err);
    if (err)
        return err;
    while (rows.next()) {
        std::string name;
        std::int64_t userId = 0;
        std::int64_t lastLoginId = 0;
        store::Error scanErr =
            byUser ? rows.scan({&userId, &name, &lastLoginId}) : rows.scan({&name, &lastLoginId});
        if (scanErr)
            return scanErr;
        std::int64_t count = 0;
        store::Arg key = byUser ? store::Arg(userId) : store::Arg(std::string_view(name));
        if (store::Error countErr = db->queryRow(countSql, {key, lastLoginId}, {&count}))
            return countErr;
        if (count >= threshold)
            out.push_back(std::move(name));
    }
    return rows.err();
}
} // namespace

std::pair<std::vector<std::string>, store::Error> bannedIPs() {
    std::vector<std::string> ips;
    {
        store::Error err;
        store::Rows rows = db->query(
            "SELECT ip FROM (SELECT ip, MAX(succeeded) as max_succeeded, COUNT(1) as cnt "
            "FROM login_log GROUP BY ip) AS t0 WHERE t0.max_succeeded = 0 AND t0.cnt >= ?",
            {IPBanThreshold}, err);
        if (err)
            return {std::move(ips), err};
        while (rows.next()) {
            std::string ip;
            if (store::Error scanErr = rows.scan({&ip}))
                return {std::move(ips), scanErr};
            ips.push_back(std::move(ip));
        }
        if (store::Error endErr = rows.err())
            return {std::move(ips), endErr};
    }
    store::Error err = appendSinceLatestSuccess(
        ips, "SELECT ip, MAX(id) AS last_login_id FROM login_log WHERE succeeded = 1 GROUP by ip",
        "SELECT COUNT(1) AS cnt FROM login_log WHERE ip = ? AND ? < id", false, IPBanThreshold);
    return {std::move(ips), err};
}

std::pair<std::vector<std::string>, store::Error> lockedUsers() {
    std::vector<std::string> logins;
    {
        store::Error err;
        store::Rows rows = db->query(
            "SELECT user_id, login FROM (SELECT user_id, login, MAX(succeeded) as max_succeeded, "
            "COUNT(1) as cnt FROM login_log GROUP BY user_id) AS t0 WHERE t0.user_id IS NOT NULL "
            "AND t0.max_succeeded = 0 AND t0.cnt >= ?",
            {UserLockThreshold}, err);
        if (err)
            return {std::move(logins), err};
        while (rows.next()) {
            std::int64_t userId = 0;
            std::string login;
            if (store::Error scanErr = rows.scan({&userId, &login}))
                return {std::move(logins), scanErr};
            logins.push_back(std::move(login));
        }
        if (store::Error endErr = rows.err())
            return {std::move(logins), endErr};
    }
    store::Error err = appendSinceLatestSuccess(
        logins,
        "SELECT user_id, login, MAX(id) AS last_login_id FROM login_log WHERE user_id IS NOT NULL "
        "AND succeeded = 1 GROUP BY user_id",
        "SELECT COUNT(1) AS cnt FROM login_log WHERE user_id = ? AND ? < id", true,
        UserLockThreshold);
    return {std::move(logins), err};
}

} // namespace qiro::app
