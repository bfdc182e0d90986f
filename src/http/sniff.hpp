#pragma once

#include <string>
#include <string_view>

namespace qiro::http {

/// Content type of \p data judged from at most its first 512 bytes, by the rules for
/// identifying an unknown MIME type: HTML markup gives "text/html; charset=utf-8"; XML,
/// PDF, PostScript, images, audio, video and archives their registered types;
/// text without binary bytes "text/plain; charset=utf-8" (or the UTF-16 variant its
/// byte-order mark names). Never fails: anything else is "application/octet-stream".
std::string sniffContentType(std::string_view data);

} // namespace qiro::http
