#include "app/service.hpp"

#include "render/renderer.hpp"
#include "session/cookie_session_store.hpp"
#include "session/session_stage.hpp"
#include "static_files/static_files.hpp"
#include "web/environment.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace qiro::app {

namespace {

// In production the templates are read once: none at all means a wrong working directory,
// and every page would fail.
void warnIfNoTemplates(const render::RendererStage &renderer) {
    if (renderer.shared().Options.Development || !renderer.shared().StartupSet->names().empty())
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

std::unique_ptr<Service> Service::assemble(login::AttemptLog &log, const login::Thresholds &limits,
                                           std::string sessionSecret, std::string &error,
                                           ops::ServiceMetrics *metrics, std::size_t formMaxBytes,
                                           const web::Environment &env) {
    std::unique_ptr<Service> service(
        new Service(log, limits, sessionSecret, metrics, formMaxBytes));

    render::RendererOptions options;
    options.Layout = "layout";
    options.Development = env.isDevelopment();
    tmpl::Error loadError;
    std::shared_ptr<render::RendererStage> renderer =
        render::makeRendererStage(options, loadError);
    if (!renderer) {
        error = "cannot load the templates: " + loadError.Text;
        return nullptr;
    }
    warnIfNoTemplates(*renderer);

    // The stages in the order a request meets them; the routes come after the last. The
    // logger wraps everything, so that a failure answer is logged as well, and the guard
    // every stage after it.
    web::Stage logger = web::makeRequestLogStage(metrics);
    web::Stage guard = web::makeFailureGuard(env.isDevelopment());
    web::Stage publicFiles = static_files::makeStaticFiles("public", env.StartDirectory);
    web::Stage session = session::makeSessionStage(
        std::string(SessionCookieName),
        std::make_shared<const session::CookieSessionStore>(std::move(sessionSecret)));
    web::Stage sharedFiles = static_files::makeStaticFiles("../public", env.StartDirectory);
    web::Stage rendering = *renderer;
    web::Pipeline &chain = service->pipeline_;
    for (web::Stage *stage : {&logger, &guard, &publicFiles, &session, &sharedFiles, &rendering})
        chain.addStage(std::move(*stage));
    service->handlers_.registerRoutes(chain.routes());
    return service;
}

} // namespace qiro::app
