/*
 * Turns handler data into complete HTTP answers, as a page inside its layout, as JSON or as a
 * redirect. makeRendererStage runs once and builds the state that requests share; the stage then
 * attaches a Renderer holding that state and one template set to each request. A page is produced
 * from the outside in: the layout is executed first, and its call to "yield" executes the page
 * into a second buffer. Bodies are finished in memory before a status is sent, so a failed render
 * can still become a 500.
 */
#include "render/renderer.hpp"

#include "http/fields.hpp"
#include "render/json.hpp"
#include "web/error_answer.hpp"
#include "web/redirect_answer.hpp"

#include <stdexcept>

namespace qiro::render {

tmpl::Error loadTemplates(const RendererOptions &options,
                          std::shared_ptr<const tmpl::TemplateSet> &set) {
    // The two names are declared before loading, while their code is bound per render in
    // writePage. The caller's set is replaced only after a full load, so a failure leaves it as it
    // was.
    auto fresh = std::make_shared<tmpl::TemplateSet>();
    fresh->declareFunction("yield");
    fresh->declareFunction("current");
    if (tmpl::Error e = tmpl::loadDirectory(*fresh, options.Directory, options.Extensions))
        return e;
    set = std::move(fresh);
    return {};
}

Renderer::Renderer(web::TrackedResponse &response, const http::Request &request,
                   std::shared_ptr<const tmpl::TemplateSet> set,
                   std::shared_ptr<const RenderShared> shared)
    : response_(response), request_(request), set_(std::move(set)), shared_(std::move(shared)) {}

void Renderer::writePage(int status, std::string_view name, const tmpl::Value &data) {
    BufferPool &pool = shared_->Pool;
    const tmpl::TemplateSet &set = *set_;
    // The bindings live on this call's stack: no other render ever sees them. The page
    // gets them too, so that any template may call "current".
    std::span<const tmpl::Binding> self;
    // A page that reaches "yield" again (itself, or through the layout) would render
    // itself without end: that call fails instead.
    bool inPage = false;
    tmpl::Binding bindings[] = {
        {"yield",
         [&](std::span<const tmpl::Value> args, tmpl::Value &result, std::string &failure) {
             if (!args.empty()) {
                 failure = "yield takes no arguments";
                 return false;
             }
             if (inPage) {
                 failure = "yield called while the page renders";
                 return false;
             }
             std::string page = pool.take();
             // The flag is raised only while the page executes, so a layout may call "yield" twice
             // in a row, and each call renders the page anew.
             inPage = true;
             tmpl::Error e = set.execute(page, name, data, self);
             inPage = false;
             if (e) {
                 failure = e.Text;
                 pool.give(std::move(page));
                 return false;
             }
             result = tmpl::Value(tmpl::TrustedHtml{page});
             pool.give(std::move(page));
             return true;
         }},
        {"current",
         [&](std::span<const tmpl::Value> args, tmpl::Value &result, std::string &failure) {
             if (!args.empty()) {
                 failure = "current takes no arguments";
                 return false;
             }
             result = tmpl::Value(name);
             return true;
         }},
    };
    // The lambdas capture self by reference because the array they belong to does not exist yet
    // when they are written. It must be filled before the layout executes, or the page would run
    // without bindings.
    self = bindings;
    std::string body = pool.take();
    // Nothing has been sent at this point, so the partly filled body can be dropped for the error
    // answer.
    if (tmpl::Error e = set.execute(body, shared_->Options.Layout, data, bindings)) {
        pool.give(std::move(body));
        web::errorAnswer(response_, 500, e.Text);
        return;
    }
    // The content type has to be in place before sendHead writes the headers out.
    response_.headers().set(boost::beast::http::field::content_type, shared_->HtmlType);
    response_.sendHead(status);
    response_.sendBody(body);
    pool.give(std::move(body));
}

void Renderer::writeJSON(int status, const tmpl::Value &value) {
    std::string body;
    if (std::error_code ec = encodeJSON(value, body)) {
        web::errorAnswer(response_, 500, ec.message());
        return;
    }
    response_.headers().set(boost::beast::http::field::content_type, shared_->JsonType);
    response_.sendHead(status);
    response_.sendBody(body);
}

void Renderer::redirectTo(std::string_view location) { redirectTo(location, 302); }

void Renderer::redirectTo(std::string_view location, int status) {
    web::redirectAnswer(response_, request_, location, status);
}

void RendererStage::operator()(web::RequestContext &ctx) const {
    // This is a local copy of the pointer: a development reload replaces it for this request
    // alone, and StartupSet stays unchanged. The renderer shares ownership, so the set lives at
    // least as long as the renderer.
    std::shared_ptr<const tmpl::TemplateSet> set = shared_->StartupSet;
    if (shared_->Options.Development) {
        if (tmpl::Error e = loadTemplates(shared_->Options, set))
            throw std::runtime_error(e.Text);
    }
    ctx.attach(
        std::make_shared<Renderer>(ctx.response(), ctx.request(), std::move(set), shared_));
}

Renderer *rendererOf(const web::RequestContext &ctx) { return ctx.find<Renderer>(); }

std::shared_ptr<RendererStage> makeRendererStage(const RendererOptions &options,
                                                 tmpl::Error &error) {
    auto shared = std::make_shared<RenderShared>();
    shared->Options = options;
    std::string suffix = "; charset=" + options.Charset;
    shared->HtmlType = "text/html" + suffix;
    shared->JsonType = "application/json" + suffix;
    // The start-up set is loaded in development mode too, so a broken template stops the start in
    // either mode.
    error = loadTemplates(options, shared->StartupSet);
    if (error)
        return nullptr;
    return std::make_shared<RendererStage>(std::move(shared));
}

} // namespace qiro::render
