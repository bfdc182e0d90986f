#include "app/service_process.hpp"

#include "login/client_address.hpp"
#include "login/store_diagnostics.hpp"
#include "login_db/login_state.hpp"
#include "text/decimal.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>

namespace qiro::app {

namespace {

// Where an address of the private listener reaches: the loopback network alone
// (127.0.0.0/8, ::1, ::ffff:127.0.0.0/104), every address of the host (0.0.0.0, ::), or
// the network of one interface.
enum class Reach { Loopback, Everywhere, Network };

Reach reachOf(const std::string &host) {
    std::optional<login::AddressPrefix> a = login::parseAddress(host);
    if (!a)
        return Reach::Network;
    static const std::array<unsigned char, 16> none{};
    std::size_t size = a->IPv6 ? 16 : 4;
    if (std::equal(a->Bytes.begin(), a->Bytes.begin() + static_cast<std::ptrdiff_t>(size),
                   none.begin()))
        return Reach::Everywhere;
    // 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
    static const std::vector<login::AddressPrefix> loopback = [] {
        std::vector<login::AddressPrefix> out;
        std::string bad;
        login::parseAddressList("127.0.0.0/8, ::1/128, ::ffff:127.0.0.0/104", out, bad);
        return out;
    }();
    return login::isTrustedAddress(loopback, host) ? Reach::Loopback : Reach::Network;
}

/// One warning line on standard error for each setting that works but leaves the service
/// open: a short session key, which a guess or a search can find, and a private listener
/// beyond loopback, which serves the dashboard and the metrics without a login.
void warnIfWeak(const std::string &sessionSecret,
                const std::optional<ops::ListenAddress> &metrics) {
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

/// One warning line when a database port setting (\p setting: QIRO_DB_PORT,
/// QIRO_DB_READ_PORT) is not a port: the database settings are only tried by connecting,
/// and serving goes on without a database, but no connection can be made (\p consequence
/// says what then fails). False when it warned.
bool warnIfNoPort(const char *setting, const std::string &port, const char *consequence) {
    std::uint64_t value = 0;
    if (port.size() <= 5 && text::parseDigits(port, 65535, value) && value > 0)
        return true;
    std::fprintf(stderr,
                 "qiro-web: warning: %s \"%s\" is not a port (a whole number from 1 to 65535): "
                 "no connection to the database can be made, and %s\n",
                 setting, port.c_str(), consequence);
    std::fflush(stderr);
    return false;
}

} // namespace

std::unique_ptr<ServiceProcess> ServiceProcess::open(Settings settings, OpenFailure &failure) {
    std::unique_ptr<ServiceProcess> p(new ServiceProcess);
    p->settings_ = std::move(settings);
    Settings &s = p->settings_;
    // As many threads for the handlers' blocking work as the database may have
    // connections: more could only wait for one.
    std::size_t blockingThreads = s.Store.MaxOpen + (s.ReadStore ? s.ReadStore->MaxOpen : 0);
    try {
        p->db_ = std::make_unique<store::Db>(s.Store);
        if (s.ReadStore)
            p->reads_ = std::make_unique<store::Db>(*s.ReadStore);
    } catch (const std::exception &e) {
        failure = {2, std::string("cannot create the database handle: ") + e.what()};
        return nullptr;
    }
    p->db_->setObserver(&p->metrics_);
    if (p->reads_)
        p->reads_->setObserver(&p->metrics_);
    warnIfWeak(s.SessionSecret, s.MetricsAddress);
    // No connection can be made: the start's probe would only say so a second time.
    bool reachable = warnIfNoPort("QIRO_DB_PORT", s.Store.Port, "every login is refused");
    if (s.ReadStore)
        warnIfNoPort("QIRO_DB_READ_PORT", s.ReadStore->Port, "the user page and the report fail");

    p->log_ = std::make_unique<login_db::MariaDbAttemptLog>(*p->db_, p->reads_.get());
    std::string error;
    p->service_ = Service::assemble(*p->log_, s.Limits, s.SessionSecret, error, &p->metrics_,
                                    s.FormMaxBytes, s.Environment);
    if (!p->service_) {
        failure = {2, error};
        return nullptr;
    }

    p->server_ = std::make_unique<http::Server>(
        [service = p->service_.get()](http::Request &request, http::ResponseWriter &writer) {
            service->handle(request, writer);
        });
    const ListenSetting &at = s.Listen;
    std::error_code ec =
        at.Host.empty() ? p->server_->listen(at.Port) : p->server_->listen(at.Host, at.Port);
    if (ec) {
        failure = {1, "cannot listen on " + at.text() + (at.Set ? " (QIRO_LISTEN)" : "") + ": " +
                          ec.message()};
        return nullptr;
    }
    p->server_->setObserver(&p->metrics_);
    p->server_->setBlockingThreads(blockingThreads);
    // Work waits for one of them no longer than an operation waits for a connection.
    p->server_->setBlockingWait(s.Store.Wait);
    if (s.MetricsAddress) {
        std::error_code ec;
        p->operator_ = ops::OperatorListener::start(*s.MetricsAddress, s.MetricsHosts, p->metrics_,
                                                    *p->db_, s.Limits, ec);
        if (!p->operator_) {
            failure = {1, "cannot listen on " + s.MetricsAddress->text() +
                              " (QIRO_METRICS_ADDR): " + ec.message()};
            return nullptr;
        }
    }
    // Beside serving, since reaching a host that does not answer can take minutes.
    // A database that answers gets the login state of this version when it holds another.
    if (!reachable)
        return p;
    p->startup_ = std::thread([log = p->log_.get(), db = p->db_.get()] {
        if (!login::warnIfStoreUnreachable(*log))
            return;
        if (store::Error e = login_db::ensureCurrentState(*db))
            login::noteStoreFailure("installing the login state", e);
    });
    return p;
}

ServiceProcess::~ServiceProcess() {
    if (server_)
        server_->stop();
    if (startup_.joinable())
        startup_.join();
    // The members then go in the reverse order of their making.
}

int ServiceProcess::run() {
    if (std::error_code ec = server_->run()) {
        std::fprintf(stderr, "qiro-web: serving on %s ended: %s\n", settings_.Listen.text().c_str(),
                     ec.message().c_str());
        return 1;
    }
    return 0;
}

void ServiceProcess::stop() { server_->stop(); }

} // namespace qiro::app
