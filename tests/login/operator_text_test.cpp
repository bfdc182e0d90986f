#include "login/operator_text.hpp"

#include <gtest/gtest.h>

namespace qiro::login {
namespace {

// What the operator sees of a client's value, and the command operand that names it: an
// operand is never taken for an option, and a value that a screen would not show as it
// is travels as its bytes in hexadecimal.
TEST(OperatorText, ShownAndNamedExactly) {
    struct Case {
        std::string Text;
        bool Plain;
        std::string Shown;
        std::string Operand;
    };
    const Case cases[] = {
        {"203.0.113.7", true, "203.0.113.7", "-- 203.0.113.7"},
        {"--all", true, "--all", "-- --all"},
        {"-h", true, "-h", "-- -h"},
        {"", true, "", "-- ''"},
        {"a b'c", true, "a b'c", "-- 'a b'\\''c'"},
        {"caf\xc3\xa9", true, "caf\xc3\xa9", "-- 'caf\xc3\xa9'"},
        {"a\\x41", true, "a\\x41", "-- 'a\\x41'"},
        // Right-to-left override, isolates and marks: the screen would reorder the text.
        {"10.0.0.1\xe2\x80\xae", false, "10.0.0.1\\xe2\\x80\\xae",
         "--hex -- 31302e302e302e31e280ae"},
        {"\xe2\x81\xa6x\xe2\x81\xa9", false, "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9",
         "--hex -- e281a678e281a9"},
        {"\xe2\x80\x8f", false, "\\xe2\\x80\\x8f", "--hex -- e2808f"},
        {"\xd8\x9c", false, "\\xd8\\x9c", "--hex -- d89c"},
        {"\xe2\x80\xa8", false, "\\xe2\\x80\\xa8", "--hex -- e280a8"},
        // Controls of either set, and bytes outside UTF-8.
        {"ali\x1b[2Jce", false, "ali\\x1b[2Jce", "--hex -- 616c691b5b324a6365"},
        {"a\x7f", false, "a\\x7f", "--hex -- 617f"},
        {"\xc2\x85", false, "\\xc2\\x85", "--hex -- c285"},
        {"\xff-x", false, "\\xff-x", "--hex -- ff2d78"},
        {"\xe2\x80", false, "\\xe2\\x80", "--hex -- e280"},
        // Neighbours of the refused characters stay as they are.
        {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xc2\xa0", true,
         "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xc2\xa0",
         "-- '\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xc2\xa0'"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(isPlainText(c.Text), c.Plain) << c.Shown;
        EXPECT_EQ(shownText(c.Text), c.Shown);
        EXPECT_EQ(adminOperand(c.Text), c.Operand) << c.Shown;
    }
}

} // namespace
} // namespace qiro::login
