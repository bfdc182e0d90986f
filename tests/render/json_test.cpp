/*
 * Checks the JSON encoder on strings, on the order and spacing of maps and lists, and on its depth
 * limit. Successful cases go through one helper that also expects no error, while the depth test
 * calls encodeJSON itself to see the error code.
 */
#include "render/json.hpp"

#include <gtest/gtest.h>

namespace qiro::render {
namespace {

std::string json(const tmpl::Value &v) {
    std::string out;
    EXPECT_FALSE(encodeJSON(v, out));
    return out;
}

TEST(Json, StringRules) {
    struct Case {
        std::string In;
        std::string Expected;
    };
    Case cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"l\nr\rt\t", "\"l\\nr\\rt\\u0009\""},
        {std::string("\0\x1f", 2), "\"\\u0000\\u001f\""},
        {"<a&b>", "\"\\u003ca\\u0026b\\u003e\""},
        {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
        {"bad\xff\xc3(", "\"bad\\ufffd\\ufffd(\""},
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""}, // a surrogate is not valid UTF-8
        {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
        {"/'", "\"/'\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(json(tmpl::Value(c.In)), c.Expected) << c.In;
}

TEST(Json, CompactKeysInByteOrder) {
    tmpl::Value report(tmpl::Map{{"locked_users", tmpl::Value(tmpl::List{})},
                                 {"banned_ips", tmpl::Value(tmpl::List{})}});
    EXPECT_EQ(json(report), "{\"banned_ips\":[],\"locked_users\":[]}");
    // An empty value and a null reference both encode as null. Uppercase B sorts first because its
    // byte is smaller than that of a.
    tmpl::Value mixed(tmpl::Map{
        {"b", tmpl::Value(tmpl::List{tmpl::Value("x<"), tmpl::Value(-3), tmpl::Value(false)})},
        {"B", tmpl::Value()},
        {"a", tmpl::Value::ref(nullptr)}});
    EXPECT_EQ(json(mixed), "{\"B\":null,\"a\":null,\"b\":[\"x\\u003c\",-3,false]}");
}

TEST(Json, TooDeepFailsAndLeavesOutputUntouched) {
    tmpl::Value v(tmpl::List{});
    // Wrapping the first list MaxJsonDepth times makes MaxJsonDepth + 1 nested lists.
    for (int i = 0; i < MaxJsonDepth; ++i)
        v = tmpl::Value(tmpl::List{v});
    std::string out = "keep";
    std::error_code ec = encodeJSON(v, out);
    EXPECT_EQ(ec, make_error_code(Errc::JsonTooDeep));
    EXPECT_EQ(out, "keep");
    EXPECT_EQ(ec.message(), "json: value nested deeper than 1000 levels");
}

} // namespace
} // namespace qiro::render
