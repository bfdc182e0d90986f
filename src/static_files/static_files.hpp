#pragma once

#include "web/request_context.hpp"

#include <string>
#include <string_view>

namespace qiro::static_files {

/// A stage answering GET and HEAD requests from the files of one directory. Every other
/// request, and every path that names no readable file, passes on to the next stage.
class StaticFiles {
  public:
    /// Serves \p directory: a relative one is taken from \p base (the start directory;
    /// empty: the working directory) and cleaned, an absolute one is cleaned. Nothing is
    /// checked on disk here; a directory that is missing simply answers nothing.
    explicit StaticFiles(std::string_view directory, std::string_view base = {});

    /// The absolute directory served.
    const std::string &directory() const { return dir_; }

    /// The stage: answers from a file (or redirects a directory named without its
    /// trailing "/"), or returns without writing so that the chain goes on.
    void operator()(web::RequestContext &ctx) const;

  private:
    std::string dir_;
};

/// StaticFiles(\p directory, \p base) as a pipeline stage.
web::Stage makeStaticFiles(std::string_view directory, std::string_view base = {});

/// \p path percent-encoded for use as a URL path: letters, digits, "-._~" and the
/// separators "$&+,/:;=@" stay, every other byte becomes "%" and two upper-case hex digits.
std::string escapePath(std::string_view path);

} // namespace qiro::static_files
