#pragma once

#include "text/failure.hpp"
#include "tmpl/error.hpp"
#include "tmpl/node.hpp"

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace qiro::tmpl {

/// The trees of one template text, or why it does not parse.
using Parsed = text::Result<std::vector<std::shared_ptr<Tree>>, Error>;

/// Parses \p text as the body of template \p name. The result holds that template first,
/// then one tree for each "define" or "block" in the text. \p isFunction tells whether a
/// name other than a built-in is a known function. A failure (Errc::Parse) names the
/// template and line:col, e.g. "template: index:3:7: unexpected "}}" in if".
Parsed parse(std::string_view name, std::string_view text,
             const std::function<bool(std::string_view)> &isFunction);

} // namespace qiro::tmpl
