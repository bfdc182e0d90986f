/*
 * Checks how a colon-separated list of glibc tunables is extended with an entry that sets the
 * thread cache count to 0. An unset or empty list yields that entry alone, and a list that already
 * names the tunable, even without a value, yields an empty string.
 */
#include "app/memory.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qiro::app {
namespace {

TEST(ThreadCacheTunable, IsAddedUnlessTheValueAlreadySizesTheCache) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "glibc.malloc.tcache_count=0"},
        {"", "glibc.malloc.tcache_count=0"},
        {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0"},
        // Only the exact name counts, wherever it stands in the list.
        {"glibc.malloc.tcache_countx=1", "glibc.malloc.tcache_countx=1:glibc.malloc.tcache_count=0"},
        {"xglibc.malloc.tcache_count=1", "xglibc.malloc.tcache_count=1:glibc.malloc.tcache_count=0"},
        {"glibc.malloc.tcache_max=64", "glibc.malloc.tcache_max=64:glibc.malloc.tcache_count=0"},
        {"glibc.malloc.tcache_count=3", ""},
        {"a.b=1:glibc.malloc.tcache_count=7:c.d=2", ""},
        {"a.b=1:glibc.malloc.tcache_count", ""},
    };
    for (const auto &[given, expected] : cases) {
        SCOPED_TRACE(given.value_or("(unset)"));
        // An unset variable reaches the function as a null pointer, as getenv reports it, so null
        // and "" are separate cases.
        EXPECT_EQ(tunablesWithoutThreadCache(given ? given->c_str() : nullptr), expected);
    }
}

} // namespace
} // namespace qiro::app
