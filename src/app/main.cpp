// Start-up: settings, the store handle, the attempt log and the service built over them;
// then serving.

#include "app/client_address.hpp"
#include "app/login_state.hpp"
#include "app/mariadb_attempt_log.hpp"
#include "app/memory.hpp"
#include "app/operator_listener.hpp"
#include "app/service.hpp"
#include "app/service_metrics.hpp"
#include "app/settings.hpp"
#include "app/store_diagnostics.hpp"
#include "http/server.hpp"
#include "store/store.hpp"
#include "web/environment.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace qiro::app {

namespace {

/// Ends start-up: one diagnostic holding the underlying error text, exit status 2.
[[noreturn]] void stopStartup(const std::string &text) {
    std::string line = "qiro-web: " + text + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    std::exit(2);
}

// Where an address of the private listener reaches: the loopback network alone
// (127.0.0.0/8, ::1, ::ffff:127.0.0.0/104), every address of the host (0.0.0.0, ::), or
// the network of one interface.
enum class Reach { Loopback, Everywhere, Network };

Reach reachOf(const std::string &host) {
    std::optional<AddressPrefix> a = parseAddress(host);
    if (!a)
        return Reach::Network;
    static const std::array<unsigned char, 16> none{};
    std::size_t size = a->IPv6 ? 16 : 4;
    if (std::equal(a->Bytes.begin(), a->Bytes.begin() + static_cast<std::ptrdiff_t>(size),
                   none.begin()))
        return Reach::Everywhere;
    // 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
    static const std::vector<AddressPrefix> loopback = [] {
        std::vector<AddressPrefix> out;
        std::string bad;
        parseAddressList("127.0.0.0/8, ::1/128, ::ffff:127.0.0.0/104", out, bad);
        return out;
    }();
    return isTrustedAddress(loopback, host) ? Reach::Loopback : Reach::Network;
}

/// One warning line on standard error for each setting that works but leaves the service
/// open: a short session key, which a guess or a search can find, and a private listener
/// beyond loopback, which serves the dashboard and the metrics without a login.
void warnIfWeak(const std::string &sessionSecret, const std::optional<ListenAddress> &metrics) {
    if (sessionSecret.size() < 32)
        std::fprintf(stderr,
                     "qiro-web: warning: QIRO_SESSION_SECRET is %zu byte%s long; use a key of at "
                     "least 32 random bytes\n",
                     sessionSecret.size(), sessionSecret.size() == 1 ? "" : "s");
    Reach reach = metrics ? reachOf(metrics->Host) : Reach::Loopback;
    if (reach != Reach::Loopback)
        std::fprintf(stderr,
                     "qiro-web: warning: QIRO_METRICS_ADDR %s %s: the private listener serves "
                     "the dashboard and the metrics without a login to whoever reaches it; use "
                     "a loopback address (127.0.0.1 or [::1])\n",
                     metrics->text().c_str(),
                     reach == Reach::Everywhere ? "listens on every address of the host"
                                                : "is not a loopback address");
    std::fflush(stderr);
}

/// Fixes the store handle, the two thresholds and the session key from the environment,
/// builds the service over them and serves on ServicePort. A bad setting or template
/// stops the process with exit status 2 and a diagnostic on standard error. A listener
/// that cannot be opened (the port taken, no permission) or that fails for good ends the
/// process with status 1 and one line naming the address and the system's reason; so does
/// the private listener of QIRO_METRICS_ADDR when it is set.
int serveMain() {
    // The figures every layer reports to, read by the private listener: they live as
    // long as the process serves.
    static ServiceMetrics metrics;
    store::Config config = configFromEnv();
    if (std::string error; !loadPoolSettings(config, error))
        stopStartup(error);
    Thresholds limits;
    if (std::string error; !loadAttemptBudget(limits, config, error))
        stopStartup(error);
    // As many threads for the handlers' blocking work as the database may have
    // connections: more could only wait for one.
    std::size_t blockingThreads = config.MaxOpen;
    // Work waits for one of them no longer than an operation waits for a connection.
    std::chrono::milliseconds blockingWait = config.Wait;
    std::unique_ptr<store::Db> db;
    try {
        db = std::make_unique<store::Db>(std::move(config));
    } catch (const std::exception &e) {
        stopStartup(std::string("cannot create the database handle: ") + e.what());
    }
    db->setObserver(&metrics);
    if (std::string error; !loadThresholds(limits, error))
        stopStartup(error);
    if (std::string error; !loadRuleOptions(limits, error))
        stopStartup(error);
    std::string sessionSecret = getEnv("QIRO_SESSION_SECRET", "");
    if (sessionSecret.empty())
        stopStartup("QIRO_SESSION_SECRET is not set: the session cookie needs a signing key");
    std::optional<ListenAddress> metricsAddress;
    if (std::string error; !loadMetricsAddress(metricsAddress, error))
        stopStartup(error);
    std::size_t formMaxBytes = 0;
    if (std::string error; !loadFormMaxBytes(formMaxBytes, error))
        stopStartup(error);
    std::vector<HostEntry> metricsHosts;
    if (std::string error; !loadMetricsHosts(metricsHosts, error))
        stopStartup(error);
    warnIfWeak(sessionSecret, metricsAddress);

    MariaDbAttemptLog log(*db);
    std::string error;
    std::unique_ptr<Service> service =
        Service::assemble(log, limits, std::move(sessionSecret), error, &metrics, formMaxBytes);
    if (!service)
        stopStartup(error);

    http::Server server([&service](http::Request &request, http::ResponseWriter &writer) {
        service->handle(request, writer);
    });
    if (std::error_code ec = server.listen(ServicePort)) {
        std::fprintf(stderr, "qiro-web: cannot listen on :%u: %s\n", ServicePort,
                     ec.message().c_str());
        return 1;
    }
    server.setObserver(&metrics);
    server.setBlockingThreads(blockingThreads);
    server.setBlockingWait(blockingWait);
    if (metricsAddress) {
        if (std::error_code ec =
                startOperatorListener(*metricsAddress, metricsHosts, metrics, *db, limits)) {
            std::fprintf(stderr, "qiro-web: cannot listen on %s (QIRO_METRICS_ADDR): %s\n",
                         metricsAddress->text().c_str(), ec.message().c_str());
            return 1;
        }
    }
    // Beside serving, since reaching a host that does not answer can take minutes.
    // A database that answers gets the login state of this version when it holds another.
    std::thread([&log, &db] {
        if (!warnIfStoreUnreachable(log))
            return;
        if (store::Error e = ensureCurrentState(*db))
            noteStoreFailure("installing the login state", e);
    }).detach();
    if (std::error_code ec = server.run()) {
        std::fprintf(stderr, "qiro-web: serving on :%u ended: %s\n", ServicePort,
                     ec.message().c_str());
        return 1;
    }
    return 0;
}

} // namespace

} // namespace qiro::app

namespace {
const char *const Usage =
    "usage: qiro-web [--help | --version]\n"
    "\n"
    "Serves the login guard on port 8080 from the working directory (templates/, public/\n"
    "and ../public/), with its settings from the environment: QIRO_SESSION_SECRET\n"
    "(required), QIRO_ENV, QIRO_DB_USER, QIRO_DB_PASSWORD, QIRO_DB_HOST, QIRO_DB_PORT,\n"
    "QIRO_DB_NAME, QIRO_DB_MAX_OPEN, QIRO_DB_MAX_IDLE, QIRO_DB_WAIT_MS,\n"
    "QIRO_DB_REUSE_STATEMENTS, QIRO_USER_LOCK_THRESHOLD, QIRO_IP_BAN_THRESHOLD,\n"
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
    std::string error;
    if (!qiro::web::initEnvironment(error))
        qiro::app::stopStartup(error);
    try {
        return qiro::app::serveMain();
    } catch (const std::exception &e) {
        qiro::app::stopStartup(e.what());
    }
}
