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
        // Each line is composed and printed with nothing between that could let another
        // request of this thread run, so one buffer per thread serves them all.
        thread_local std::string line;
        line.assign("Started ");
        line += req.Method;
        line += ' ';
        text::appendLogSafe(line, req.Path);
        line += " for ";
        text::appendLogSafe(line, clientAddress(req));
        ctx.log().print(line);

        ctx.next();

        auto elapsed = std::chrono::system_clock::now() - start;
        int status = ctx.response().statusCode();
        line.assign("Completed ");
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
