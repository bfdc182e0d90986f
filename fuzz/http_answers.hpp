#pragma once

// Checks a byte stream of HTTP/1.1 answers, as a client reads it from a connection.

#include <string>
#include <string_view>

namespace qiro::fuzz {

/// Whether \p out is a well-formed sequence of answers: each a status line
/// "HTTP/1.1 NNN reason", header lines "Name: value" (with Date whenever there are any),
/// an empty line, then a body framed by its Content-Length or chunked encoding, the last
/// one possibly ended by the close, nothing after one marked "Connection: close", no
/// status 500. \p headPossible allows bodies left out after a head, as for HEAD requests.
/// On false, \p why names the first fault found.
bool wellFormedAnswers(std::string_view out, bool headPossible, std::string &why);

} // namespace qiro::fuzz
