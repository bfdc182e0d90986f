#pragma once

#include "tmpl/error.hpp"
#include "tmpl/node.hpp"

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace qiro::tmpl {

/// Parses \p text as the body of template \p name. The result holds that template first,
/// then one tree for each "define" or "block" in the text. \p isFunction tells whether a
/// name other than a built-in is a known function. A failure (Errc::Parse) names the
/// template and line:col, e.g. "template: index:3:7: unexpected "}}" in if".
std::vector<std::shared_ptr<Tree>> parse(std::string_view name, std::string_view text,
                                         const std::function<bool(std::string_view)> &isFunction,
                                         Error &error);

} // namespace qiro::tmpl
