/*
 * Brackets the rest of the chain with a log line before and one after, then reports to the
 * observer. The second half runs only if next() returns normally, so failures have to be caught by
 * a stage further in.
 */
#include "web/pipeline.hpp"

#include "http/status.hpp"
#include "text/log_escape.hpp"
#include "web/duration.hpp"
#include "web/log_text.hpp"

#include <chrono>

namespace qiro::web {

Stage makeRequestLogStage(RequestObserver *observer) {
    return [observer](RequestContext &ctx) {
        auto start = std::chrono::system_clock::now();
        const http::Request &req = ctx.request();
        std::string line = "Started ";
        line += req.Method;
        line += ' ';
        // The path and a forwarded address are the client's own text, so both are escaped before
        // they reach the log.
        text::appendLogSafe(line, req.Path);
        line += " for ";
        text::appendLogSafe(line, clientAddress(req));
        ctx.log().print(line);

        ctx.next();

        auto elapsed = std::chrono::system_clock::now() - start;
        // Read after next(), when the inner stages have set it; it is 0 if no head was written.
        int status = ctx.response().statusCode();
        line = "Completed ";
        line += std::to_string(status);
        line += ' ';
        line += http::statusText(status);
        line += " in ";
        line += formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
        line += '\n';
        ctx.log().print(line);
        if (observer)
            observer->requestEnded(req, status,
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
    };
}

} // namespace qiro::web
