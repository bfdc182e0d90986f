#include "web/pipeline.hpp"

namespace qiro::web {

void Pipeline::addStage(Stage stage) { stages_.push_back(std::move(stage)); }

void Pipeline::runFrom(RequestContext &ctx) const {
    while (ctx.Position <= stages_.size()) {
        if (ctx.Position < stages_.size())
            stages_[ctx.Position](ctx);
        else
            routes_(ctx);
        ++ctx.Position;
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
    ++Position;
    if (pipeline_)
        pipeline_->runFrom(*this);
}

} // namespace qiro::web
