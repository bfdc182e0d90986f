/*
 * Holds the numbers documented in the comments of the built-in schema script against the
 * enumerators the C++ side compiles with, so that the two cannot drift apart. A regex helper turns
 * the table lines of one kind into a map. One test compares those maps with the enumerators, the
 * other uses the answer map as the set of values a literal negative RETURN may have. Both read
 * only the script's text and contact no database.
 */
#include "login/attempt_log.hpp"
#include "login_db/login_state.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

using namespace qiro;
using namespace qiro::login;

namespace {

// The table of answers in the built-in schema: "--   verdict NAME N" and "--   answer NAME N".
std::map<std::string, std::int64_t> listed(const std::string &kind) {
    std::string script(login_db::schemaScript());
    std::map<std::string, std::int64_t> out;
    // The line feed must follow the number directly, so a table line with trailing text is not
    // picked up and shows as a missing name.
    std::regex line("--   " + kind + " (\\w+) (-?[0-9]+)\\n");
    for (auto it = std::sregex_iterator(script.begin(), script.end(), line);
         it != std::sregex_iterator(); ++it)
        out[(*it)[1]] = std::stoll((*it)[2]);
    return out;
}

TEST(SchemaAnswers, TheScriptsTableNamesTheNumbersTheServiceUses) {
    const std::map<std::string, std::int64_t> verdicts = {
        {"LookupFailed", static_cast<std::int64_t>(Verdict::LookupFailed)},
        {"Banned", static_cast<std::int64_t>(Verdict::Banned)},
        {"Locked", static_cast<std::int64_t>(Verdict::Locked)},
        {"NoAccount", static_cast<std::int64_t>(Verdict::NoAccount)},
        {"WrongPassword", static_cast<std::int64_t>(Verdict::WrongPassword)},
        {"Granted", static_cast<std::int64_t>(Verdict::Granted)},
        {"AccountChanged", static_cast<std::int64_t>(Verdict::AccountChanged)},
        {"DeviceRefused", static_cast<std::int64_t>(Verdict::DeviceRefused)}};
    const std::map<std::string, std::int64_t> answers = {
        {"NotBanned", static_cast<std::int64_t>(StoreAnswer::NotBanned)},
        {"AccountChanged", static_cast<std::int64_t>(StoreAnswer::AccountChanged)},
        {"StateOutOfStep", static_cast<std::int64_t>(StoreAnswer::StateOutOfStep)}};
    // Whole maps are compared: a missing name, an extra one and a changed number each fail.
    EXPECT_EQ(listed("verdict"), verdicts);
    EXPECT_EQ(listed("answer"), answers);
}

TEST(SchemaAnswers, EveryNegativeReturnOfTheScriptIsAListedAnswer) {
    std::string script(login_db::schemaScript());
    std::set<std::int64_t> known;
    for (const auto &[name, value] : listed("answer"))
        known.insert(value);
    // Only literals match; a RETURN of a variable or an expression is not examined.
    std::regex ret("RETURN (-[0-9]+)");
    int seen = 0;
    for (auto it = std::sregex_iterator(script.begin(), script.end(), ret);
         it != std::sregex_iterator(); ++it, ++seen)
        EXPECT_TRUE(known.count(std::stoll((*it)[1])) == 1) << (*it)[0];
    // Without this count, a script in which the pattern matches nothing would pass.
    EXPECT_GT(seen, 0) << "the attempt functions return no answer below zero";
}

} // namespace
