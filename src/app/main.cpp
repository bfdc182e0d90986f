// Start-up: settings, the store handle, the request pipeline and its routes; then serving.

#include "app/main.hpp"

#include "app/db.hpp"
#include "app/memory.hpp"
#include "app/report.hpp"
#include "app/session_check.hpp"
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
    if (buildReport(report)) {
        web::errorAnswer(ctx.response(), 503, "503 report unavailable");
        return;
    }
    ctx.renderer()->writeJSON(200, report);
}

/// Registers the handlers on \p routes, in the order they are tried.
void registerRoutes(web::RouteTable &routes) {
    routes.registerRoute("GET", "/", indexHandler);
    routes.registerRoute("POST", "/login", loginHandler);
    routes.registerRoute("GET", "/mypage", mypageHandler);
    routes.registerRoute("GET", "/report", reportHandler);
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
    if (std::string error; !loadThresholds(error))
        stopStartup(error);
    SessionSecret = getEnv("QIRO_SESSION_SECRET", "");
    if (SessionSecret.empty())
        stopStartup("QIRO_SESSION_SECRET is not set: the session cookie needs a signing key");
}

const web::Pipeline &servicePipeline() {
    static web::RequestLog log;
    static web::Pipeline pipeline(log, static_files::makeStaticFiles("public"));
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
        pipeline.addStage(*renderer);
        registerRoutes(pipeline.routes());
        return true;
    }();
    (void)assembled;
    return pipeline;
}

/// Assembles the pipeline and serves on :8080; returns when the listener cannot be
/// served (the port taken), silently.
int serveMain() {
    const web::Pipeline &pipeline = servicePipeline();
    http::serve(8080, [&pipeline](http::Request &request, http::ResponseWriter &writer) {
        pipeline.handle(request, writer);
    });
    return 0;
}

} // namespace qiro::app

int main(int, char **argv) {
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
