#include "app/handlers.hpp"

#include "app/flash.hpp"
#include "app/report.hpp"
#include "app/session_check.hpp"
#include "login/store_diagnostics.hpp"
#include "http/blocking.hpp"
#include "http/fields.hpp"
#include "render/renderer.hpp"
#include "session/request_session.hpp"
#include "session/session_stage.hpp"
#include "store/store.hpp"
#include "tmpl/value.hpp"
#include "web/error_answer.hpp"

#include <string_view>

namespace qiro::app {

namespace {

// Notices kept in the session for the next GET "/".
constexpr std::string_view NoticeBanned = "You're banned.";
constexpr std::string_view NoticeLocked = "This account is locked.";
constexpr std::string_view NoticeWrong = "Wrong username or password";
constexpr std::string_view NoticeLoggedOut = "You must be logged in";

/// The session key beside "user_id" that ties the login to the account's credentials.
const std::string CredentialKey = "user_check";

/// The account as template data: its fields in record order, LastLogin a reference
/// that is none when there was no previous login, and Devices, the devices trusted for it
/// (empty unless trusted devices are on).
tmpl::Value userValue(const login::User &user, tmpl::List devices = {}) {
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
                                     {"LastLogin", std::move(last)},
                                     {"Devices", tmpl::Value(std::move(devices))}}});
}


// Runs \p work, which uses the database, on the blocking pool. Work that no thread of the
// pool took within QIRO_DB_WAIT_MS runs here instead with the database refused to it: it
// fails closed exactly as when no database connection becomes free in time (a login is
// refused), and nothing waits on the loop.
void runDatabaseWork(const std::function<void()> &work) {
    if (http::runBlocking(work))
        return;
    store::RefusalScope refused("no thread for database work became free within "
                                "QIRO_DB_WAIT_MS (all busy)");
    work();
}

} // namespace

void Handlers::registerRoutes(web::RouteTable &routes) const {
    routes.registerRoute("GET", "/", [this](web::RequestContext &ctx) { index(ctx); });
    routes.registerRoute("POST", "/login", [this](web::RequestContext &ctx) { login(ctx); });
    // The user page and the report read the database: they run on the blocking pool, the
    // connection's loop serving the others meanwhile.
    routes.registerRoute("GET", "/mypage", [this](web::RequestContext &ctx) {
        runDatabaseWork([&] { mypage(ctx); });
    });
    routes.registerRoute("GET", "/report", [this](web::RequestContext &ctx) {
        runDatabaseWork([&] { report(ctx); });
    });
    routes.registerRoute("POST", "/logout", [this](web::RequestContext &ctx) { logout(ctx); });
}

void Handlers::index(web::RequestContext &ctx) const {
    std::string notice = getFlash(*session::requestSession(ctx), "notice");
    render::rendererOf(ctx)->writePage(200, "index",
                                       tmpl::Value(tmpl::Map{{"Flash", tmpl::Value(notice)}}));
}

void Handlers::login(web::RequestContext &ctx) const {
    // The form is read here, on the connection's loop (a slow client holds nothing else);
    // the body it may take is capped for that read alone. The decision goes to the blocking
    // pool: it waits for the database.
    web::Form form = [&] {
        web::FormLimit limit(ctx.request(), formMaxBytes_);
        return web::readForm(ctx.request());
    }();
    LoginAnswer result;
    runDatabaseWork([&] { result = policy_.attemptLogin(ctx.request(), form); });
    if (metrics_)
        metrics_->loginEnded(result);
    session::RequestSession &session = *session::requestSession(ctx);
    render::Renderer &renderer = *render::rendererOf(ctx);
    if (result.Err || !result.Account) {
        std::string_view notice = NoticeWrong;
        if (result.Err == login::ErrBannedIP)
            notice = NoticeBanned;
        else if (result.Err == login::ErrLockedUser)
            notice = NoticeLocked;
        // A failed login leaves a logged-in user logged in.
        session.set("notice", std::string(notice));
        renderer.redirectTo("/");
        return;
    }
    session.set("user_id", std::to_string(result.Account->ID));
    session.set(CredentialKey, credentialCheck(*result.Account, sessionSecret_));
    if (!result.DeviceCookie.empty())
        ctx.response().headers().insert(boost::beast::http::field::set_cookie, result.DeviceCookie);
    renderer.redirectTo("/mypage");
}

void Handlers::logout(web::RequestContext &ctx) const {
    session::RequestSession &session = *session::requestSession(ctx);
    session.remove("user_id");
    session.remove(CredentialKey);
    render::rendererOf(ctx)->redirectTo("/");
}

void Handlers::mypage(web::RequestContext &ctx) const {
    session::RequestSession &session = *session::requestSession(ctx);
    render::Renderer &renderer = *render::rendererOf(ctx);
    std::optional<login::User> user = login::getCurrentUser(log_, session.get("user_id"));
    // A login made with credentials the account no longer has (its password was changed
    // since) ends here. A session without the check, written before sessions carried
    // one, is read as it always was.
    if (user) {
        std::optional<std::string> check = session.get(CredentialKey);
        if (check && *check != credentialCheck(*user, sessionSecret_)) {
            session.remove("user_id");
            session.remove(CredentialKey);
            user.reset();
        }
    }
    if (!user) {
        session.set("notice", std::string(NoticeLoggedOut));
        renderer.redirectTo("/");
        return;
    }
    // Without its previous login the page is still shown: only the operator hears of it.
    if (store::Error err = log_.findLastLogin(user->ID, user->LastLogin))
        login::noteStoreFailure("user page", err);
    tmpl::List devices;
    if (devices_) {
        std::vector<login::DeviceRecord> trusted;
        if (store::Error err = log_.findDevices(user->ID, trusted))
            login::noteStoreFailure("user page", err);
        std::optional<login::DeviceClaim> mine = devices_->read(ctx.request());
        for (const login::DeviceRecord &d : trusted)
            devices.push_back(tmpl::Map{
                {"LastLogin", tmpl::Value::time(d.LastLogin)},
                {"IP", tmpl::Value(d.IP)},
                {"Current", tmpl::Value(mine && mine->UserId == user->ID && mine->Device == d.Device)}});
    }
    renderer.writePage(200, "mypage", userValue(*user, std::move(devices)));
}

void Handlers::report(web::RequestContext &ctx) const {
    tmpl::Value report;
    if (store::Error err = buildReport(log_, policy_.limits(), report)) {
        login::noteStoreFailure("report", err);
        web::errorAnswer(ctx.response(), 503, "503 report unavailable");
        return;
    }
    login::noteStoreAnswer();
    render::rendererOf(ctx)->writeJSON(200, report);
}

} // namespace qiro::app
