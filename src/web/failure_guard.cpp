#include "web/pipeline.hpp"

namespace qiro::web {

Stage makeFailureGuard() {
    return [](RequestContext &ctx) { ctx.next(); };
}

} // namespace qiro::web
