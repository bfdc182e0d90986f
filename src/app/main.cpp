// Start-up: settings, the store handle, the request pipeline and its routes; then serving.

#include "app/db.hpp"
#include "app/util.hpp"
#include "http/server.hpp"
#include "store/store.hpp"
#include "web/environment.hpp"
#include "web/pipeline.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace qiro::app {

namespace {

/// The key that signs the session cookie, fixed by init.
std::string SessionSecret;

/// Ends start-up: one diagnostic holding the underlying error text, exit status 2.
[[noreturn]] void stopStartup(const std::string &text) {
    std::string line = "qiro-web: " + text + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    std::exit(2);
}

std::int64_t threshold(const char *name, const char *def) {
    std::string text = getEnv(name, def);
    std::int64_t value = 0;
    if (!parseThreshold(text, value))
        stopStartup(std::string(name) + ": invalid threshold \"" + text + "\"");
    return value;
}

/// Registers the handlers on \p routes, in the order they are tried.
void registerRoutes(web::RouteTable &routes) { (void)routes; }

} // namespace

/// Fixes the store handle, the two thresholds and the session key, or stops the process
/// with exit status 2 and a diagnostic on standard error.
void init() {
    store::Config config;
    config.User = getEnv("QIRO_DB_USER", "root");
    config.Password = getEnv("QIRO_DB_PASSWORD", "");
    config.Host = getEnv("QIRO_DB_HOST", "localhost");
    config.Port = getEnv("QIRO_DB_PORT", "3306");
    config.Database = getEnv("QIRO_DB_NAME", "qiro_qualifier");
    try {
        db = std::make_unique<store::Db>(std::move(config));
    } catch (const std::exception &e) {
        stopStartup(std::string("cannot create the database handle: ") + e.what());
    }
    UserLockThreshold = threshold("QIRO_USER_LOCK_THRESHOLD", "3");
    IPBanThreshold = threshold("QIRO_IP_BAN_THRESHOLD", "10");
    SessionSecret = getEnv("QIRO_SESSION_SECRET", "");
    if (SessionSecret.empty())
        stopStartup("QIRO_SESSION_SECRET is not set: the session cookie needs a signing key");
}

/// Assembles the pipeline and serves on :8080; returns when the listener cannot be
/// served (the port taken), silently.
int serveMain() {
    static web::RequestLog log;
    // assembled here: the StaticFiles stage for "public" replaces this pass-through.
    web::Stage frontStatic = [](web::RequestContext &) {};
    static web::Pipeline pipeline(log, std::move(frontStatic));
    // assembled here: the session stage ("morvek_web_session", signed with SessionSecret).
    // assembled here: the StaticFiles stage for "../public".
    // assembled here: the renderer stage with the layout "layout".
    registerRoutes(pipeline.routes());
    http::serve(8080, [](http::Request &request, http::ResponseWriter &writer) {
        pipeline.handle(request, writer);
    });
    return 0;
}

} // namespace qiro::app

int main() {
    std::string error;
    if (!qiro::web::initEnvironment(error))
        qiro::app::stopStartup(error);
    try {
        qiro::app::init();
        return qiro::app::serveMain();
    } catch (const std::exception &e) {
        qiro::app::stopStartup(e.what());
    }
}
