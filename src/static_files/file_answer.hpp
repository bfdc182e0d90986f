#pragma once

#include "static_files/file_cache.hpp"
#include "web/request_context.hpp"

#include <ctime>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace qiro::static_files {

/// Answers the request of \p ctx with the content of the open file \p fd, whose metadata
/// is \p st, or with \p held, its content held in memory, when given (\p fd is then not
/// used); \p name gives the extension for the content type. Handles If-Modified-Since
/// (304), Last-Modified, Range (206, multipart/byteranges for several ranges) and HEAD,
/// and streams the content without reading it whole. Failures become answers: a "Range"
/// that does not parse or that no range of the file satisfies gives 416 "invalid range";
/// a failing read of the bytes for content sniffing gives 500 "seeker can't seek"; a
/// failing copy cuts the body short.
void serveFile(web::RequestContext &ctx, std::string_view name, int fd, const struct stat &st,
               const HeldContent *held = nullptr);

} // namespace qiro::static_files
