#pragma once

#include "login/attempt_log.hpp"
#include "login/rules.hpp"
#include "store/store.hpp"
#include "tmpl/value.hpp"

namespace qiro::app {

/// The report of GET /report as a value: a map of "banned_ips" and "locked_users"
/// (ReportLists, read from \p log against \p limits), each a list of texts. On a
/// store failure of either list, that failure, and \p out is left as it was: a partial
/// list would pass for a complete one.
store::Error buildReport(login::AttemptLog &log, const login::Thresholds &limits, tmpl::Value &out);

} // namespace qiro::app
