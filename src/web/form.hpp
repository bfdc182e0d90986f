#pragma once

#include "http/request.hpp"

#include <string>
#include <string_view>

namespace qiro::web {

/// The first value of field \p name of the request's posted urlencoded form, or the
/// empty text. The body is read (at most 10 MiB) and parsed on the first call only.
std::string formField(http::Request &request, std::string_view name);

} // namespace qiro::web
