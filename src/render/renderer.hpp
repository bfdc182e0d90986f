#pragma once

#include "http/request.hpp"
#include "render/buffer_pool.hpp"
#include "tmpl/error.hpp"
#include "tmpl/template_set.hpp"
#include "tmpl/value.hpp"
#include "web/request_context.hpp"
#include "web/tracked_response.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qiro::render {

/// The rendering settings, fixed for the life of the process.
struct RendererOptions {
    /// Template directory, relative to the working directory.
    std::string Directory = "templates";
    /// The template every page is rendered inside.
    std::string Layout = "layout";
    /// Template file extensions, matched exactly.
    std::vector<std::string> Extensions = {".tmpl"};
    /// Character set named in the Content-Type of pages and JSON.
    std::string Charset = "UTF-8";
    /// Re-read the templates for every request (the "development" environment mode).
    bool Development = true;
};

/// What all renderers of the process share: settings, content types, the start-up set
/// and the buffer pool.
struct RenderShared {
    RendererOptions Options;
    std::string HtmlType; ///< "text/html; charset=UTF-8"
    std::string JsonType; ///< "application/json; charset=UTF-8"
    std::shared_ptr<const tmpl::TemplateSet> StartupSet;
    mutable BufferPool Pool;
};

/// Loads a template set from \p options.Directory with "yield" and "current" declared.
/// Failures: tmpl::Errc::Read or tmpl::Errc::Parse, with the text naming file and place.
tmpl::Error loadTemplates(const RendererOptions &options,
                          std::shared_ptr<const tmpl::TemplateSet> &set);

/// The per-request renderer: the handlers answer through it.
class Renderer {
  public:
    Renderer(web::TrackedResponse &response, const http::Request &request,
             std::shared_ptr<const tmpl::TemplateSet> set,
             std::shared_ptr<const RenderShared> shared);

    /// Renders page \p name inside the layout with \p data ("yield" gives the page as
    /// trusted HTML, "current" its name) completely into memory, then writes it with
    /// \p status as "text/html; charset=UTF-8" in one body write. A render failure (no
    /// such template, a field through none, a failing function, a template that cannot
    /// be escaped safely) gives the error answer 500 with the engine's text instead.
    void writePage(int status, std::string_view name, const tmpl::Value &data);

    /// Writes \p value as compact JSON with \p status as "application/json;
    /// charset=UTF-8", without a line feed after it. An encoding failure gives the error
    /// answer 500 with the encoder's text instead.
    void writeJSON(int status, const tmpl::Value &value);

    /// The redirect answer to \p location with status 302.
    void redirectTo(std::string_view location);
    /// The redirect answer to \p location with \p status.
    void redirectTo(std::string_view location, int status);

    /// The request's template set.
    const tmpl::TemplateSet &templates() const { return *set_; }

  private:
    web::TrackedResponse &response_;
    const http::Request &request_;
    std::shared_ptr<const tmpl::TemplateSet> set_;
    std::shared_ptr<const RenderShared> shared_;
};

/// The renderer stage: gives every request its renderer (rendererOf),
/// with a set freshly loaded from disk in development mode (a load failure then throws
/// std::runtime_error with the failure text, for the failure guard) or the start-up set.
class RendererStage {
  public:
    explicit RendererStage(std::shared_ptr<const RenderShared> shared)
        : shared_(std::move(shared)) {}

    void operator()(web::RequestContext &ctx) const;

    const RenderShared &shared() const { return *shared_; }

  private:
    std::shared_ptr<const RenderShared> shared_;
};

/// The request's renderer, attached by the renderer stage for the stages after it (the
/// routes); null before it.
Renderer *rendererOf(const web::RequestContext &ctx);

/// Creates the renderer stage: builds the charset suffix, loads the start-up set and
/// makes the empty buffer pool. On a load failure returns null with \p error set (its
/// text is what main prints on standard error before exiting with status 2).
std::shared_ptr<RendererStage> makeRendererStage(const RendererOptions &options,
                                                 tmpl::Error &error);

} // namespace qiro::render
