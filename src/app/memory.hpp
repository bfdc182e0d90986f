#pragma once
// Start-up memory policy: glibc's per-thread cache of freed blocks.
//
// Every connection has a thread of its own, so a busy service has a thousand threads or
// more. glibc keeps up to seven freed blocks of each small size in a cache private to each
// thread, and a block parked there is only ever reused by that thread. Across a thousand
// long-lived threads those caches hold tens of megabytes that count as in use, and they
// fill further the longer the connections live. The cache is a glibc tunable, read from the
// environment before main runs, so the service sets it by executing itself once more.

#include <string>
#include <string_view>

namespace qiro::app {

/// The tunable that turns the per-thread cache off.
inline constexpr std::string_view ThreadCacheTunable = "glibc.malloc.tcache_count";

/// The GLIBC_TUNABLES value to run with, given the current one (\p current null when it is
/// not set): the current value with the per-thread cache turned off added. Empty when there
/// is nothing to change, because the current value already sets the cache's size itself
/// (an operator's choice, kept as it is).
std::string tunablesWithoutThreadCache(const char *current);

/// Executes this program again with the per-thread cache turned off, unless the environment
/// already settles it, the process runs with elevated rights (where glibc ignores the
/// setting) or this execution is already the new one. Returns only when nothing was to be
/// done or the new execution failed; the service then runs with glibc's default.
void limitThreadCaches(char **argv);

} // namespace qiro::app
