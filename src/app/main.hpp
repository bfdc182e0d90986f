#pragma once

// Start-up of the service, in main.cpp: reached from outside the executable by harnesses
// that run the real request chain in their own process.

#include "web/pipeline.hpp"

namespace qiro::app {

/// Fixes the store handle, the two thresholds and the session key from the environment,
/// or stops the process with exit status 2 and a diagnostic on standard error.
void init();

/// Assembles the request chain once, on the first call, and returns it; stops the process
/// (exit status 2) when the templates cannot be loaded. init must have run.
const web::Pipeline &servicePipeline();

} // namespace qiro::app
