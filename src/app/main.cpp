// Start-up: settings, the store handle, the request pipeline and its routes; then serving.

#include "app/main.hpp"

#include "app/db.hpp"
#include "app/memory.hpp"
#include "app/operator_listener.hpp"
#include "app/report.hpp"
#include "app/session_check.hpp"
#include "app/store_diagnostics.hpp"
#include "app/util.hpp"
#include "http/server.hpp"
#include "render/renderer.hpp"
#include "session/cookie_session_store.hpp"
#include "session/request_session.hpp"
#include "session/session_stage.hpp"
#include "static_files/static_files.hpp"
#include "store/store.hpp"
#include "tmpl/value.hpp"
#include "web/answers.hpp"
#include "web/environment.hpp"
#include "web/pipeline.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <thread>
#include <string>
#include <string_view>

namespace qiro::app {

namespace {

/// The fixed port of the service.
constexpr unsigned ServicePort = 8080;

/// The key that signs the session cookie, fixed by init.
std::string SessionSecret;

/// Where the private listener listens, fixed by init; none: no private listener.
std::optional<ListenAddress> MetricsAddress;

/// The figures every layer reports to, read by the private listener.
ServiceMetrics &serviceMetrics() {
    static ServiceMetrics metrics;
    return metrics;
}

/// Ends start-up: one diagnostic holding the underlying error text, exit status 2.
[[noreturn]] void stopStartup(const std::string &text) {
    std::string line = "qiro-web: " + text + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    std::exit(2);
}

// Notices kept in the session for the next GET "/".
constexpr std::string_view NoticeBanned = "You're banned.";
constexpr std::string_view NoticeLocked = "This account is locked.";
constexpr std::string_view NoticeWrong = "Wrong username or password";
constexpr std::string_view NoticeLoggedOut = "You must be logged in";

/// The session key beside "user_id" that ties the login to the account's credentials.
const std::string CredentialKey = "user_check";

/// The account as template data: its fields in record order, LastLogin a reference
/// that is none when there was no previous login.
tmpl::Value userValue(const User &user) {
    tmpl::Value last = tmpl::Value::ref(nullptr);
    if (user.LastLogin) {
        tmpl::Record record{"LastLogin",
                            {{"Login", tmpl::Value(user.LastLogin->Login)},
                             {"IP", tmpl::Value(user.LastLogin->IP)},
                             {"CreatedAt", tmpl::Value::time(user.LastLogin->CreatedAt)}}};
        last = tmpl::Value::ref(std::make_shared<const tmpl::Value>(std::move(record)));
    }
    return tmpl::Value(tmpl::Record{"User",
                                    {{"ID", tmpl::Value(user.ID)},
                                     {"Login", tmpl::Value(user.Login)},
                                     {"PasswordHash", tmpl::Value(user.PasswordHash)},
                                     {"Salt", tmpl::Value(user.Salt)},
                                     {"LastLogin", std::move(last)}}});
}

void indexHandler(web::RequestContext &ctx) {
    std::string notice = getFlash(*ctx.session(), "notice");
    ctx.renderer()->writePage(200, "index", tmpl::Value(tmpl::Map{{"Flash", tmpl::Value(notice)}}));
}

void loginHandler(web::RequestContext &ctx) {
    LoginResult result = attemptLogin(ctx.request());
    serviceMetrics().loginEnded(loginOutcomeOf(result));
    session::RequestSession &session = *ctx.session();
    if (result.Err || !result.Account) {
        std::string_view notice = NoticeWrong;
        if (result.Err == ErrBannedIP)
            notice = NoticeBanned;
        else if (result.Err == ErrLockedUser)
            notice = NoticeLocked;
        // A failed login leaves a logged-in user logged in.
        session.set("notice", std::string(notice));
        ctx.renderer()->redirectTo("/");
        return;
    }
    session.set("user_id", std::to_string(result.Account->ID));
    session.set(CredentialKey, credentialCheck(*result.Account, SessionSecret));
    ctx.renderer()->redirectTo("/mypage");
}

// Ends the login of this browser: the account leaves the session (notices stay), and the
// visitor goes back to the form.
void logoutHandler(web::RequestContext &ctx) {
    session::RequestSession &session = *ctx.session();
    session.remove("user_id");
    session.remove(CredentialKey);
    ctx.renderer()->redirectTo("/");
}

void mypageHandler(web::RequestContext &ctx) {
    session::RequestSession &session = *ctx.session();
    std::optional<User> user = getCurrentUser(session.get("user_id"));
    // A login made with credentials the account no longer has (its password was changed
    // since) ends here. A session without the check, written before sessions carried
    // one, is read as it always was.
    if (user) {
        std::optional<std::string> check = session.get(CredentialKey);
        if (check && *check != credentialCheck(*user, SessionSecret)) {
            session.remove("user_id");
            session.remove(CredentialKey);
            user.reset();
        }
    }
    if (!user) {
        session.set("notice", std::string(NoticeLoggedOut));
        ctx.renderer()->redirectTo("/");
        return;
    }
    user->getLastLogin();
    ctx.renderer()->writePage(200, "mypage", userValue(*user));
}

void reportHandler(web::RequestContext &ctx) {
    tmpl::Value report;
    if (store::Error err = buildReport(report)) {
        noteStoreFailure("report", err);
        web::errorAnswer(ctx.response(), 503, "503 report unavailable");
        return;
    }
    noteStoreAnswer();
    ctx.renderer()->writeJSON(200, report);
}

/// Registers the handlers on \p routes, in the order they are tried.
void registerRoutes(web::RouteTable &routes) {
    routes.registerRoute("GET", "/", indexHandler);
    routes.registerRoute("POST", "/login", loginHandler);
    routes.registerRoute("GET", "/mypage", mypageHandler);
    routes.registerRoute("GET", "/report", reportHandler);
    routes.registerRoute("POST", "/logout", logoutHandler);
}

} // namespace

void init() {
    store::Config config = configFromEnv();
    if (std::string error; !loadPoolSettings(config, error))
        stopStartup(error);
    try {
        db = std::make_unique<store::Db>(std::move(config));
    } catch (const std::exception &e) {
        stopStartup(std::string("cannot create the database handle: ") + e.what());
    }
    db->setObserver(&serviceMetrics());
    if (std::string error; !loadThresholds(error))
        stopStartup(error);
    SessionSecret = getEnv("QIRO_SESSION_SECRET", "");
    if (SessionSecret.empty())
        stopStartup("QIRO_SESSION_SECRET is not set: the session cookie needs a signing key");
    if (std::string error; !loadMetricsAddress(MetricsAddress, error))
        stopStartup(error);
}

namespace {
// In production the templates are read once: none at all means a wrong working directory,
// and every page would fail.
void warnIfNoTemplates(const render::RendererStage &renderer) {
    if (web::isDevelopment() || !renderer.shared().StartupSet->names().empty())
        return;
    const render::RendererOptions &options = renderer.shared().Options;
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    std::fprintf(stderr,
                 "qiro-web: warning: no templates in %s/%s: every page will answer 500 (is the "
                 "working directory webapp/app?)\n",
                 cwd.c_str(), options.Directory.c_str());
}

} // namespace

const web::Pipeline &servicePipeline() {
    static web::RequestLog log;
    static web::Pipeline pipeline(log, static_files::makeStaticFiles("public"), &serviceMetrics());
    static const bool assembled = [] {
        pipeline.addStage(session::makeSessionStage(
            "morvek_web_session",
            std::make_shared<const session::CookieSessionStore>(SessionSecret)));
        pipeline.addStage(static_files::makeStaticFiles("../public"));
        render::RendererOptions options;
        options.Layout = "layout";
        tmpl::Error error;
        std::shared_ptr<render::RendererStage> renderer = render::makeRendererStage(options, error);
        if (!renderer)
            stopStartup("cannot load the templates: " + error.text);
        warnIfNoTemplates(*renderer);
        pipeline.addStage(*renderer);
        registerRoutes(pipeline.routes());
        return true;
    }();
    (void)assembled;
    return pipeline;
}

/// Assembles the pipeline and serves on :8080. A listener that cannot be opened (the port
/// taken, no permission) or that fails for good ends the process with status 1 and one
/// line naming the address and the system's reason.
int serveMain() {
    const web::Pipeline &pipeline = servicePipeline();
    http::Server server([&pipeline](http::Request &request, http::ResponseWriter &writer) {
        pipeline.handle(request, writer);
    });
    if (std::error_code ec = server.listen(ServicePort)) {
        std::fprintf(stderr, "qiro-web: cannot listen on :%u: %s\n", ServicePort,
                     ec.message().c_str());
        return 1;
    }
    server.setObserver(&serviceMetrics());
    if (MetricsAddress) {
        if (std::error_code ec = startOperatorListener(*MetricsAddress, serviceMetrics())) {
            std::fprintf(stderr, "qiro-web: cannot listen on %s (QIRO_METRICS_ADDR): %s\n",
                         MetricsAddress->text().c_str(), ec.message().c_str());
            return 1;
        }
    }
    // Beside serving, since reaching a host that does not answer can take minutes.
    std::thread(warnIfStoreUnreachable).detach();
    if (std::error_code ec = server.run()) {
        std::fprintf(stderr, "qiro-web: serving on :%u ended: %s\n", ServicePort,
                     ec.message().c_str());
        return 1;
    }
    return 0;
}

} // namespace qiro::app

namespace {
const char *const Usage =
    "usage: qiro-web [--help | --version]\n"
    "\n"
    "Serves the login guard on port 8080 from the working directory (templates/, public/\n"
    "and ../public/), with its settings from the environment: QIRO_SESSION_SECRET\n"
    "(required), QIRO_ENV, QIRO_DB_USER, QIRO_DB_PASSWORD, QIRO_DB_HOST, QIRO_DB_PORT,\n"
    "QIRO_DB_NAME, QIRO_DB_MAX_OPEN, QIRO_DB_MAX_IDLE, QIRO_DB_WAIT_MS,\n"
    "QIRO_USER_LOCK_THRESHOLD, QIRO_IP_BAN_THRESHOLD, QIRO_METRICS_ADDR (the private\n"
    "listener of /metrics, /healthz, /readyz and the dashboard; off when unset).\n"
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
        qiro::app::init();
        return qiro::app::serveMain();
    } catch (const std::exception &e) {
        qiro::app::stopStartup(e.what());
    }
}
