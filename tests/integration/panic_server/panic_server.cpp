// A server with the real pipeline whose routes fail on purpose, for the end-to-end test
// of the failure guard. It is a test executable only.

#include "http/server.hpp"
#include "web/environment.hpp"
#include "web/pipeline.hpp"

#include <stdexcept>

namespace {

[[noreturn]] __attribute__((noinline)) void failHere() {
    throw std::runtime_error("stage failed <here>");
}

} // namespace

int main() {
    using namespace qiro;
    std::string error;
    web::Environment env;
    if (!web::loadEnvironment(env, error))
        return 2;
    static web::RequestLog log;
    static web::Pipeline pipeline(log);
    pipeline.addStage(web::makeRequestLogStage());
    pipeline.addStage(web::makeFailureGuard(env.isDevelopment()));
    pipeline.routes().registerRoute("GET", "/fail", [](web::RequestContext &) { failHere(); });
    pipeline.routes().registerRoute(
        "GET", "/ok", [](web::RequestContext &ctx) { ctx.response().sendBody("ok"); });
    http::serve(8080, [](http::Request &request, http::ResponseWriter &writer) {
        pipeline.handle(request, writer);
    });
    return 0;
}
