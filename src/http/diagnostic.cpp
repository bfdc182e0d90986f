/*
 * Stamps a diagnostic with the local time and sends it to standard error as one line or block.
 */
#include "http/diagnostic.hpp"

#include "http/text.hpp"
#include "text/time_text.hpp"

#include <unistd.h>

#include <ctime>
#include <string>

namespace qiro::http {

void logDiagnostic(std::string_view text) {
    std::string line = text::formatLocalTime(std::time(nullptr), '/');
    line += ' ';
    line += text;
    // The separating space guarantees that line is not empty, so back() is valid even for an empty
    // text. A text that already ends its line gets no blank line after it.
    if (line.back() != '\n')
        line += '\n';
    writeAll(STDERR_FILENO, line);
}

} // namespace qiro::http
