#pragma once

// The figures of this process that every Prometheus client exports, read from /proc.

#include <cstdint>

namespace qiro::metrics {

/// What /proc says about the calling process; a figure that cannot be read stays -1.
struct ProcessFigures {
    double ResidentBytes = -1;
    double VirtualBytes = -1;
    double Threads = -1;
    double OpenFds = -1;
    double MaxFds = -1;
    double CpuSeconds = -1;
    /// When the process started, in Unix seconds.
    double StartTimeSeconds = -1;
};

/// Reads /proc/self/stat, /proc/self/fd, /proc/self/limits' counterpart (getrlimit) and
/// the boot time of /proc/stat. Never fails: see ProcessFigures.
ProcessFigures readProcessFigures();

} // namespace qiro::metrics
