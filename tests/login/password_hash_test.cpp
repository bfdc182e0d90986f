#include "login/password_hash.hpp"

#include <gtest/gtest.h>

using namespace qiro::login;

using qiro::login::calcPassHash;

TEST(CalcPassHash, HashesTheJoinedBytesAsTheyCome) {
    struct Case {
        std::string Password, Salt, Expected;
    };
    // Digests of password ":" salt, computed independently with sha256sum.
    const Case cases[] = {
        {"", "", "e7ac0786668e0ff0f02b62bd04f45ff636fd82db63b1104601c975dc005f3a67"},
        {"alice-pw", "s1", "8bb469cb7ee1ffda4a2887b5225ca963b194a8d5e16e9151b29578509d8055c7"},
        // No lengths are mixed in: the split point between password and salt is lost.
        {"a:b", "c", "b0ee04f880c4ff4261479e2e7822b7410aee4c7159f4185ad5b0d88a312b495e"},
        {"a", "b:c", "b0ee04f880c4ff4261479e2e7822b7410aee4c7159f4185ad5b0d88a312b495e"},
        // No trimming, no case folding, bytes unchanged.
        {"P\xc3\xa4ss ", "SALT", "c38f71509898533ff36824946480c6d48922fcf68d2f1e5d19ac6002073e6b62"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(calcPassHash(c.Password, c.Salt), c.Expected) << c.Password << " / " << c.Salt;
}
