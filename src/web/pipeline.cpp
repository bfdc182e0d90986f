/*
 * Walks a request through the stages by an index kept in the context, so nested loops share one
 * position. A stage that returns with no head written lets the loop step on.
 */
#include "web/pipeline.hpp"

namespace qiro::web {

Pipeline::Pipeline(RequestLog &log, Stage frontStatic, RequestObserver *observer) : log_(log) {
    stages_.push_back(makeRequestLogStage(observer));
    stages_.push_back(makeFailureGuard());
    stages_.push_back(std::move(frontStatic));
}

void Pipeline::addStage(Stage stage) { stages_.push_back(std::move(stage)); }

void Pipeline::runFrom(RequestContext &ctx) const {
    // With 3 stages, positions 0 to 2 are stages and 3 is the route table, hence <=.
    while (ctx.position <= stages_.size()) {
        if (ctx.position < stages_.size())
            stages_[ctx.position](ctx);
        else
            routes_(ctx);
        ++ctx.position;
        if (ctx.headSent())
            break;
    }
}

void Pipeline::handle(http::Request &request, http::ResponseWriter &writer) const {
    TrackedResponse response(writer);
    RequestContext ctx(this, request, response, log_);
    runFrom(ctx);
}

void RequestContext::next() {
    // Steps first, or the calling stage would run itself again.
    ++position;
    if (pipeline_)
        pipeline_->runFrom(*this);
}

} // namespace qiro::web
