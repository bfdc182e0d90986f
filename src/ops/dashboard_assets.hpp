#pragma once

// The dashboard's page, script and style sheet (webapp/dashboard/) and its icon, built
// into the program so that the private listener needs no files and no network.

#include <string_view>

namespace qiro::ops {

/// One file of the dashboard.
struct DashboardAsset {
    std::string_view Type;
    std::string_view Body;
};

/// The asset served at \p path ("/index.html", "/dashboard.js", "/dashboard.css",
/// "/favicon.svg"), or null.
const DashboardAsset *dashboardAsset(std::string_view path);

} // namespace qiro::ops
