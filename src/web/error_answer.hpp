#pragma once

#include "web/tracked_response.hpp"

#include <string_view>

namespace qiro::web {

/// The error answer: "Content-Type" text/plain; charset=utf-8, the head with \p status,
/// then \p text and one line feed as the body.
void errorAnswer(TrackedResponse &response, int status, std::string_view text);

} // namespace qiro::web
