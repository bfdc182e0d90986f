#pragma once

#include "tmpl/error.hpp"
#include "tmpl/executor.hpp"
#include "tmpl/node.hpp"
#include "tmpl/program.hpp"
#include "tmpl/value.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qiro::tmpl {

/// Named templates together with the names of the functions they may call. Once prepared
/// (which execute does on first use, loadDirectory at once), the set is only read, so one
/// set may serve many threads; per-render function bindings travel with each execute call.
class TemplateSet {
  public:
    TemplateSet() = default;
    TemplateSet(const TemplateSet &) = delete;
    TemplateSet &operator=(const TemplateSet &) = delete;

    /// Makes \p name known as a function to every template parsed afterwards; its meaning
    /// is bound per render (see Binding).
    void declareFunction(std::string name);

    /// Parses \p text into template \p name, adding also each template it defines. Giving
    /// one name a non-empty body twice (here or in an earlier text) is a failure; an empty
    /// (white-space only) body never replaces a non-empty one. Failures: Errc::Parse.
    Error parse(std::string_view name, std::string_view text);

    /// Prepares the escaping of every template for element text, and of every template
    /// they call for the place of the call. Idempotent; parse() after it is not allowed.
    void prepare();

    /// True when a template of this name exists.
    bool contains(std::string_view name) const;
    /// The template names in byte order.
    std::vector<std::string> names() const;

    /// Renders template \p name with \p data, appending to \p out. Failures:
    /// Errc::MissingTemplate, Errc::Unescapable (including a template that does not end in
    /// element text), Errc::Execute; the text names the template and line:col.
    Error execute(std::string &out, std::string_view name, const Value &data,
                  std::span<const Binding> bindings = {}) const;

  private:
    struct Entry {
        const Program *Prog = nullptr;
        Error Failure;
    };

    void prepareLocked() const;

    std::set<std::string, std::less<>> functions_;
    Programs::Trees trees_;
    mutable Programs programs_{trees_};
    mutable std::map<std::string, Entry, std::less<>> entries_;
    mutable std::mutex prepareMutex_;
    mutable std::atomic<bool> prepared_{false};
};

/// Loads every template file below \p dir into \p set and prepares it: a depth-first walk
/// in ascending byte order of the entry names, not following symbolic links into
/// directories (\p dir itself included), reading a link to a file as that file, passing
/// over a missing directory (and a link in its place). A path whose extension (from the first "." of
/// the path relative to \p dir) equals one of \p extensions exactly is read and parsed
/// under that relative path without the extension, with "/" between levels. Failures:
/// Errc::Read (text naming the file or the directory that cannot be read or listed, and
/// the system's reason) or Errc::Parse.
Error loadDirectory(TemplateSet &set, const std::string &dir,
                    const std::vector<std::string> &extensions);

} // namespace qiro::tmpl
