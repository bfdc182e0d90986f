#pragma once

// The benchmark's population and its mix of login attempts, shared by the data generator
// and the store-limit program. bench/wrk/login.lua draws the same mix for the HTTP load.

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include <openssl/evp.h>

namespace qiro::bench {

/// Who logs in from where, and how often it goes right.
struct Mix {
    int Accounts = 10000;     ///< accounts user1 .. userN, password "passN"
    int Addresses = 20000;    ///< client addresses drawn from 198.18.0.0/15
    double OkShare = 0.80;    ///< attempts with the right password
    double WrongShare = 0.15; ///< attempts with a wrong password; the rest name no account
};

/// The login name of account \p u (1-based).
inline std::string loginName(int u) { return "user" + std::to_string(u); }

/// The password of account \p u.
inline std::string passwordOf(int u) { return "pass" + std::to_string(u); }

/// A login name that names no account.
inline std::string unknownLogin(int u) { return "nouser" + std::to_string(u); }

/// Client address number \p a (0-based), inside the range set aside for benchmarks.
inline std::string addressOf(int a) {
    char text[32];
    std::snprintf(text, sizeof text, "198.%d.%d.%d", 18 + (a >> 16) % 2, (a >> 8) & 255, a & 255);
    return text;
}

/// SHA-256 of password ":" salt as lowercase hex: the stored password hash.
inline std::string passHash(const std::string &password, const std::string &salt) {
    std::string joined = password + ":" + salt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(joined.data(), joined.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

/// The salt of account \p u: fixed per account so every run sees the same table.
inline std::string saltOf(int u) {
    std::mt19937_64 rng(static_cast<std::uint64_t>(u) * 0x9e3779b97f4a7c15ULL);
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(rng()));
    return text;
}

/// What one attempt sends.
enum class Kind { Ok, Wrong, Unknown };

/// One drawn attempt: account number, address number and kind.
struct Attempt {
    int Account;
    int Address;
    Kind What;
};

/// Draws attempts in the mix; one drawer per thread.
class Drawer {
  public:
    Drawer(const Mix &mix, std::uint64_t seed) : mix_(mix), rng_(seed) {}

    /// The next attempt.
    Attempt next() {
        int u = std::uniform_int_distribution<int>(1, mix_.Accounts)(rng_);
        int a = std::uniform_int_distribution<int>(0, mix_.Addresses - 1)(rng_);
        double r = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
        Kind k = r < mix_.OkShare                     ? Kind::Ok
                 : r < mix_.OkShare + mix_.WrongShare ? Kind::Wrong
                                                      : Kind::Unknown;
        return {u, a, k};
    }

    /// Raw draws for callers that need more randomness of the same stream.
    std::mt19937_64 &engine() { return rng_; }

  private:
    Mix mix_;
    std::mt19937_64 rng_;
};

} // namespace qiro::bench
