#pragma once

#include "store/store.hpp"
#include "tmpl/value.hpp"

namespace qiro::app {

/// The report of GET /report as a value: a map of "banned_ips" (bannedIPs) and
/// "locked_users" (lockedUsers), each a list of texts. On a store failure of either list,
/// that failure, and \p out is left as it was: a partial list would pass for a complete one.
store::Error buildReport(tmpl::Value &out);

} // namespace qiro::app
