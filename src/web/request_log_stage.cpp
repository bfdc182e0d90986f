#include "web/pipeline.hpp"

namespace qiro::web {

Stage makeRequestLogStage() {
    return [](RequestContext &ctx) { ctx.next(); };
}

} // namespace qiro::web
