#include "metrics/process.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace qiro::metrics {

namespace {

// Seconds since the epoch at which the host booted ("btime" of /proc/stat).
double bootTime() {
    std::ifstream in("/proc/stat");
    std::string key;
    while (in >> key) {
        if (key == "btime") {
            double v = -1;
            in >> v;
            return v;
        }
        in.ignore(1 << 20, '\n');
    }
    return -1;
}

double countOpenFds() {
    DIR *dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    double n = 0;
    while (dirent *e = ::readdir(dir))
        if (e->d_name[0] != '.')
            ++n;
    ::closedir(dir);
    // The directory's own descriptor was open while it was read.
    return n - 1;
}

} // namespace

ProcessFigures readProcessFigures() {
    ProcessFigures f;
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold blanks; the fields count from after it.
    std::size_t close = text.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
        double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
        // Field 3 (state) is the first after the name; numbering as in proc(5).
        for (int n = 3; fields >> field; ++n) {
            double v = std::strtod(field.c_str(), nullptr);
            if (n == 14)
                f.CpuSeconds = v / ticks;
            else if (n == 15)
                f.CpuSeconds += v / ticks;
            else if (n == 20)
                f.Threads = v;
            else if (n == 22) {
                double boot = bootTime();
                if (boot >= 0)
                    f.StartTimeSeconds = boot + v / ticks;
            } else if (n == 23)
                f.VirtualBytes = v;
            else if (n == 24) {
                f.ResidentBytes = v * page;
                break;
            }
        }
    }
    f.OpenFds = countOpenFds();
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        f.MaxFds = static_cast<double>(lim.rlim_cur);
    return f;
}

} // namespace qiro::metrics
