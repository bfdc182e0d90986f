/*
 * Adds, lists and looks up accounts and changes their passwords by direct statements on the users
 * table. Adding and changing take the same path: the login is checked against the database first,
 * then a password is read, a fresh salt drawn and the two hashed together. The single write comes
 * last, so a failure before it leaves the table as it was. The duplicate check and the account
 * lookup use the same query function, so both agree on which logins are equal.
 */
#include "admin/accounts.hpp"

#include "admin/table.hpp"
#include "admin/terminal.hpp"
#include "login_db/mariadb_attempt_log.hpp"
#include "login/password_hash.hpp"
#include "text/hex.hpp"

#include <openssl/rand.h>

namespace qiro::admin {

namespace {
constexpr std::size_t SaltBytes = 16;
constexpr std::size_t MaxLoginChars = 255; // users.login is VARCHAR(255)

// Characters of \p text when it is valid UTF-8 (shortest forms, no surrogates), else -1.
long utf8Length(std::string_view text) {
    long count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        auto c = static_cast<unsigned char>(text[i]);
        // The leading bits of the first byte give the sequence length: 110 starts two bytes, 1110
        // three, 11110 four. A stray continuation byte (10xxxxxx) matches none of them and gets 0.
        std::size_t n = c < 0x80         ? 1
                        : (c >> 5) == 6  ? 2
                        : (c >> 4) == 14 ? 3
                        : (c >> 3) == 30 ? 4
                                         : 0;
        if (n == 0 || i + n > text.size())
            return -1;
        // Keeps the payload bits of the first byte: the mask is 0x1f for two bytes, 0x0f for three
        // and 0x07 for four.
        std::uint32_t cp = n == 1 ? c : c & (0x7f >> n);
        for (std::size_t k = 1; k < n; ++k) {
            auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xc0) != 0x80)
                return -1;
            cp = (cp << 6) | (d & 0x3f);
        }
        // Smallest code point that needs n bytes, indexed by n. The pair 0xC0 0x80 decodes to 0,
        // which is below 0x80, so it is rejected as an overlong form.
        static const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return -1;
        i += n;
    }
    return count;
}

// A new salt: random bytes from OpenSSL, as lowercase hexadecimal.
bool makeSalt(std::string &salt) {
    unsigned char bytes[SaltBytes];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return false;
    salt = text::toHex(bytes, sizeof bytes);
    return true;
}

// The salt and hash for a password read from the console.
Outcome newCredentials(const Console &console, const std::string &login, bool fromStdin,
                       std::string &salt, std::string &hash) {
    std::string password;
    if (Outcome o = readPassword(console, login, fromStdin, password))
        return o;
    if (!makeSalt(salt))
        return failure(Errc::Store, "no random bytes for the salt");
    hash = login::calcPassHash(password, salt);
    return {};
}
} // namespace

Outcome addUser(const Console &console, const Database &db, const std::string &login, bool fromStdin) {
    long chars = utf8Length(login);
    // Covers both 0 for an empty login and -1 for malformed text, so the cast to an unsigned type
    // below sees positive numbers only.
    if (chars <= 0)
        return failure(Errc::BadInput, "the login must be non-empty UTF-8 text");
    if (static_cast<std::size_t>(chars) > MaxLoginChars)
        return failure(Errc::BadInput, "the login is longer than 255 characters");
    login::User existing;
    store::Error err = login_db::findUserByLogin(db.Store, login, existing);
    if (!err)
        return failure(Errc::Refused, "an account with the login \"" + printable(existing.Login) +
                                          "\" exists already (id " + std::to_string(existing.ID) +
                                          "): nothing changed");
    // NoRows is the one error that lets the insert go ahead; after another one it is unknown
    // whether the login is taken.
    if (err != store::Errc::NoRows)
        return storeFailure(err);
    std::string salt, hash;
    if (Outcome o = newCredentials(console, login, fromStdin, salt, hash))
        return o;
    if (store::Error e = db.Store.exec(
            "INSERT INTO users (login, password_hash, salt) VALUES (?, ?, ?)",
            {std::string_view(login), std::string_view(hash), std::string_view(salt)}))
        return storeFailure(e);
    console.print("added the account \"" + printable(login) + "\"\n");
    return {};
}

Outcome listUsers(const Console &console, const Database &db) {
    store::Error err;
    store::Rows rows = db.Store.query("SELECT id, login FROM users ORDER BY id", {}, err);
    if (err)
        return storeFailure(err);
    Table table({"ID", "LOGIN"});
    while (rows.next()) {
        std::int64_t id = 0;
        std::string login;
        if (store::Error e = rows.scan({&id, &login}))
            return storeFailure(e);
        table.add({std::to_string(id), printable(login)});
    }
    // next() also ends the loop when reading broke off, so the error is asked for before printing
    // and a partial list is not shown.
    if (store::Error e = rows.err())
        return storeFailure(e);
    console.print(table.text());
    return {};
}

Outcome findAccount(const Database &db, const std::string &login, login::User &user) {
    store::Error err = login_db::findUserByLogin(db.Store, login, user);
    if (err == store::Errc::NoRows)
        return failure(Errc::Refused, "no account with the login \"" + printable(login) + "\"");
    if (err)
        return storeFailure(err);
    return {};
}

Outcome changePassword(const Console &console, const Database &db, const std::string &login, bool fromStdin) {
    login::User user;
    if (Outcome o = findAccount(db, login, user))
        return o;
    std::string salt, hash;
    if (Outcome o = newCredentials(console, login, fromStdin, salt, hash))
        return o;
    // The row is picked by the id found above, and hash and salt change in one statement, because
    // the hash can be recomputed only with the salt it was made from.
    if (store::Error e = db.Store.exec("UPDATE users SET password_hash = ?, salt = ? WHERE id = ?",
                                       {std::string_view(hash), std::string_view(salt), user.ID}))
        return storeFailure(e);
    console.print("changed the password of \"" + printable(user.Login) + "\"\n");
    return {};
}

} // namespace qiro::admin
