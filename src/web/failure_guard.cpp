/*
 * Turns a failure anywhere later in the request chain into a log entry and a 500 answer. The guard
 * stage runs the rest of the chain through next() and steps aside when that returns normally.
 * Otherwise it gathers the failure's text and stack, logs both, and in development mode passes
 * them to failurePage for an HTML body.
 */
#include "web/failure_guard.hpp"
#include "http/failure_text.hpp"
#include "http/fields.hpp"
#include "text/html.hpp"
#include "web/pipeline.hpp"

#include <cxxabi.h>

namespace qiro::web {

std::string failurePage(std::string_view text, std::string_view stack) {
    std::string page = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>PANIC: ";
    page += text::escapeHtml(text);
    page += "</title>\n<style>\n"
            "body { font-family: sans-serif; margin: 2em; color: #222; }\n"
            "h1 { color: #b00; }\n"
            "pre { background: #f6f6f6; border: 1px solid #ddd; padding: 1em; overflow: auto; }\n"
            "pre.failure { font-weight: bold; }\n"
            "</style>\n</head>\n<body>\n<h1>PANIC</h1>\n<pre class=\"failure\">";
    page += text::escapeHtml(text);
    page += "</pre>\n<pre>";
    page += text::escapeHtml(stack);
    page += "</pre>\n</body>\n</html>\n";
    return page;
}

Stage makeFailureGuard(bool development) {
    return [development](RequestContext &ctx) {
        std::string text, stack;
        try {
            ctx.next();
            return;
        } catch (abi::__forced_unwind &) {
            throw; // a thread being cancelled must go on unwinding
        } catch (...) {
            // Both report calls stand inside the handler, where the caught exception is still the
            // current one.
            text = http::currentFailureText();
            // The guard's own frames are left out of the report.
            stack = http::lastThrowStackText({"makeFailureGuard", ""});
        }
        // Logged before the response is touched, so the report is kept even if answering fails
        // too. Text "boom" gives "PANIC: boom", with the stack from the next line on.
        std::string entry = "PANIC: " + text + "\n" + stack;
        ctx.log().print(entry);
        TrackedResponse &response = ctx.response();
        std::string page;
        if (development) {
            // Headers go out with the head, so the type has to be set before sendHead.
            response.headers().set(boost::beast::http::field::content_type, "text/html");
            page = failurePage(text, stack);
        }
        response.sendHead(500);
        // Outside development mode page is still empty, and the client gets the bare 500 without
        // failure details.
        if (!page.empty())
            response.sendBody(page);
    };
}

} // namespace qiro::web
