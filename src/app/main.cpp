// Start-up: settings, the store handle, the attempt log and the service built over them;
// then serving.

#include "app/endpoint.hpp"
#include "app/memory.hpp"
#include "app/service_process.hpp"
#include "app/settings.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace qiro::app {

namespace {

/// Ends start-up: one diagnostic holding the underlying error text, exit status 2.
[[noreturn]] void stopStartup(const std::string &text, int status = 2) {
    std::string line = "qiro-web: " + text + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    std::exit(status);
}

/// Reads the settings, builds the service over them and serves at QIRO_LISTEN. A bad
/// setting or template stops the process with exit status 2 and a diagnostic on standard
/// error. A listener that cannot be opened (the port taken, no permission) or that fails
/// for good ends the process with status 1 and one line naming the address and the
/// system's reason; so does the private listener of QIRO_METRICS_ADDR when it is set.
int serveMain() {
    Settings settings;
    if (std::string error; !loadSettings(settings, error))
        stopStartup(error);
    OpenFailure failure;
    std::unique_ptr<ServiceProcess> process = ServiceProcess::open(std::move(settings), failure);
    if (!process)
        stopStartup(failure.Line, failure.Status);
    return process->run();
}

} // namespace

} // namespace qiro::app

namespace {
const char *const Usage =
    "usage: qiro-web [--help | --version]\n"
    "\n"
    "Serves the login guard on port 8080 (or QIRO_LISTEN: :port, IPv4:port or\n"
    "[IPv6]:port) from the working directory (templates/, public/\n"
    "and ../public/), with its settings from the environment: QIRO_SESSION_SECRET\n"
    "(required), QIRO_ENV, QIRO_DB_USER, QIRO_DB_PASSWORD, QIRO_DB_HOST, QIRO_DB_PORT,\n"
    "QIRO_DB_NAME, QIRO_DB_MAX_OPEN, QIRO_DB_MAX_IDLE, QIRO_DB_WAIT_MS,\n"
    "QIRO_DB_REUSE_STATEMENTS, QIRO_DB_READ_HOST, QIRO_DB_READ_PORT (a cluster node\n"
    "the user page and the report read from; unset: the database above),\n"
    "QIRO_USER_LOCK_THRESHOLD, QIRO_IP_BAN_THRESHOLD,\n"
    "QIRO_FORM_MAX_BYTES, QIRO_ATTEMPT_BUDGET_MS, QIRO_BAN_COOLOFF, QIRO_LOCK_COOLOFF,\n"
    "QIRO_TRUSTED_DEVICES, QIRO_TRUSTED_ADDRESSES, QIRO_BAN_IPV6_PREFIX,\n"
    "QIRO_METRICS_ADDR (the private listener of /metrics, /healthz, /readyz and the\n"
    "dashboard; off when unset), QIRO_METRICS_HOSTS (further Host values it answers).\n"
    "Exit status: 1 when the listener cannot be opened, 2 for a bad setting or template.\n";
} // namespace

int main(int argc, char **argv) {
    if (argc > 1) {
        std::string_view arg = argv[1];
        if (arg == "--help" || arg == "-h") {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("qiro-web %s\n", QIRO_VERSION);
            return 0;
        }
        std::fprintf(stderr, "qiro-web: unknown argument \"%s\" (qiro-web --help)\n", argv[1]);
        return 2;
    }
    qiro::app::limitThreadCaches(argv);
    try {
        return qiro::app::serveMain();
    } catch (const std::exception &e) {
        qiro::app::stopStartup(e.what());
    }
}
