/*
 * Decides whether a recorded byte stream can be read as a chain of HTTP/1.1 answers that uses up
 * its bytes. The entry function visits offsets in ascending order; at an offset that some reading
 * reaches, parseHead fills a Head, and its status and framing fields tell where the next answer
 * may start. Chunked bodies are measured by chunkedEnd. A fault found on one reading is only
 * remembered, since another reading may still succeed, whereas a status 500 ends the check at
 * once.
 */
#include "http_answers.hpp"

#include "text/ascii.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

namespace qiro::fuzz {

namespace {

struct Head {
    std::size_t End = 0; // offset just past the empty line
    int Status = 0;
    std::optional<std::uint64_t> Length;
    bool Chunked = false;
    bool Close = false;
    bool Bare = true; // no header lines at all
};

using qiro::text::equalsIgnoreCase;

// The byte is made unsigned first, since 0x80 and above would be negative in a signed char. Space,
// control bytes, DEL and the listed separators are refused.
bool isTokenChar(char c) {
    auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7f &&
           std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Expects a fresh head: a repeated Content-Length or Transfer-Encoding is noticed by what an
// earlier line left in it.
bool parseHead(std::string_view out, std::size_t pos, Head &head, std::string &why) {
    std::string_view rest = out.substr(pos);
    auto end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        why = "head without its empty line at " + std::to_string(pos);
        return false;
    }
    head.End = pos + end + 4;
    // Keeps the line break of the last line, so that the searches for one below cannot miss. A
    // head without header lines is empty once its status line is removed.
    std::string_view text = rest.substr(0, end + 2);
    auto lineEnd = text.find("\r\n");
    std::string_view status = text.substr(0, lineEnd);
    if (status.size() < 13 || status.substr(0, 9) != "HTTP/1.1 " || status[12] != ' ') {
        why = "bad status line at " + std::to_string(pos);
        return false;
    }
    // All three characters must be used up: "20x" stops early, and "099" is read as 99 and falls
    // to the lower bound.
    auto [p, err] = std::from_chars(status.data() + 9, status.data() + 12, head.Status);
    if (err != std::errc() || p != status.data() + 12 || head.Status < 100) {
        why = "bad status code at " + std::to_string(pos);
        return false;
    }
    bool hasDate = false;
    text.remove_prefix(lineEnd + 2);
    while (!text.empty()) {
        auto e = text.find("\r\n");
        std::string_view line = text.substr(0, e);
        text.remove_prefix(e + 2);
        head.Bare = false;
        // Lines are split at CR LF pairs, so what this can still find is a lone CR or LF.
        if (line.find_first_of("\r\n") != std::string_view::npos) {
            why = "line break inside a header line";
            return false;
        }
        auto colon = line.find(": ");
        if (colon == std::string_view::npos || colon == 0) {
            why = "header line without a name: " + std::string(line);
            return false;
        }
        std::string_view name = line.substr(0, colon), value = line.substr(colon + 2);
        for (char c : name)
            if (!isTokenChar(c)) {
                why = "bad header name: " + std::string(name);
                return false;
            }
        if (equalsIgnoreCase(name, "date"))
            hasDate = true;
        if (equalsIgnoreCase(name, "content-length")) {
            std::uint64_t n = 0;
            auto [q, e2] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (e2 != std::errc() || q != value.data() + value.size() || head.Length) {
                why = "bad or repeated Content-Length: " + std::string(value);
                return false;
            }
            head.Length = n;
        }
        if (equalsIgnoreCase(name, "transfer-encoding")) {
            if (value != "chunked" || head.Chunked) {
                why = "unexpected Transfer-Encoding: " + std::string(value);
                return false;
            }
            head.Chunked = true;
        }
        if (equalsIgnoreCase(name, "connection") && equalsIgnoreCase(value, "close"))
            head.Close = true;
    }
    // Interim answers (below 200) and heads of a status line alone may go without a Date.
    if (!head.Bare && !hasDate && head.Status >= 200) {
        why = "answer without Date at " + std::to_string(pos);
        return false;
    }
    if (head.Chunked && head.Length) {
        why = "both Content-Length and chunked";
        return false;
    }
    return true;
}

// The end of a chunked body starting at \p pos, or none when it is malformed or cut off.
std::optional<std::size_t> chunkedEnd(std::string_view out, std::size_t pos) {
    // With "3", CR LF, "abc", CR LF, "0", CR LF, CR LF from offset 0, the data starts at 3, the
    // next size line at 8, and the end returned is 13.
    for (;;) {
        auto lineEnd = out.find("\r\n", pos);
        if (lineEnd == std::string_view::npos || lineEnd == pos)
            return std::nullopt;
        std::uint64_t size = 0;
        auto [p, err] = std::from_chars(out.data() + pos, out.data() + lineEnd, size, 16);
        // The hexadecimal digits must fill the line, so a chunk extension counts as malformed.
        if (err != std::errc() || p != out.data() + lineEnd)
            return std::nullopt;
        pos = lineEnd + 2;
        // The last chunk must be followed directly by the empty line; trailer fields are not
        // accepted.
        if (size == 0)
            return out.substr(pos, 2) == "\r\n" ? std::optional(pos + 2) : std::nullopt;
        if (out.size() - pos < size + 2 || out.substr(pos + size, 2) != "\r\n")
            return std::nullopt;
        pos += size + 2;
    }
}

} // namespace

bool wellFormedAnswers(std::string_view out, bool headPossible, std::string &why) {
    // Which offsets a valid reading of the stream reaches; HEAD answers make more than one
    // reading possible, so every one is followed.
    std::vector<char> reached(out.size() + 1, 0);
    reached[0] = 1;
    std::string firstFault;
    // A head takes up bytes, so a following answer starts at a higher offset than its own, and one
    // ascending pass sees each reachable offset. An empty stream passes at once.
    for (std::size_t pos = 0; pos <= out.size(); ++pos) {
        if (!reached[pos])
            continue;
        if (pos == out.size())
            return true;
        Head head;
        std::string fault;
        if (!parseHead(out, pos, head, fault)) {
            if (firstFault.empty())
                firstFault = fault;
            continue;
        }
        if (head.Status == 500) {
            why = "status 500 at " + std::to_string(pos);
            return false;
        }
        std::vector<std::size_t> next;
        // These statuses have no body, whatever their length fields say.
        if (head.Status < 200 || head.Status == 204 || head.Status == 304) {
            next.push_back(head.End);
        } else {
            // The body may be absent here, yet the framed reading below is followed as well, since
            // the stream does not tell which request was a HEAD.
            if (headPossible)
                next.push_back(head.End);
            if (head.Chunked) {
                if (auto e = chunkedEnd(out, head.End))
                    next.push_back(*e);
            } else if (head.Length) {
                // Compared by subtraction, because adding a huge Content-Length to the offset
                // could wrap around.
                if (out.size() - head.End >= *head.Length)
                    next.push_back(head.End + *head.Length);
            } else {
                return true; // ended by the close: the rest is its body
            }
        }
        for (std::size_t n : next) {
            if (head.Close && head.Status >= 200 && n != out.size())
                continue; // nothing may follow an answer that closes the connection
            reached[n] = 1;
        }
    }
    // A body cut short leaves no fault text, only no offset to go on from; the general message
    // covers that case.
    why = firstFault.empty() ? "answers do not add up to the bytes received" : firstFault;
    return false;
}

} // namespace qiro::fuzz
