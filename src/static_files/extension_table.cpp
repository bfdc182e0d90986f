/*
 * Maps file extensions to content types through one table for the process. The first lookup fills
 * it with the built-in entries and then the system files in order, so a later file wins over an
 * earlier one and over the built-in types. The parser works on whichever table it is handed, while
 * lookups use the shared one, which must not change after the fill.
 */
#include "static_files/extension_table.hpp"

#include "text/ascii.hpp"

#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

namespace qiro::static_files {

namespace {

// Counting the carriage return as a blank keeps it out of the last extension on lines that end in
// CR LF.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

using text::equalsIgnoreCase;

// True when one of the ";"-separated parameters of \p type is named charset.
bool hasCharset(std::string_view type) {
    std::size_t semi = type.find(';');
    while (semi != std::string_view::npos) {
        std::string_view rest = type.substr(semi + 1);
        std::size_t next = rest.find(';');
        std::string_view param = rest.substr(0, next);
        while (!param.empty() && isSpace(param.front()))
            param.remove_prefix(1);
        if (std::size_t eq = param.find('='); eq != std::string_view::npos) {
            std::string_view name = param.substr(0, eq);
            while (!name.empty() && isSpace(name.back()))
                name.remove_suffix(1);
            if (equalsIgnoreCase(name, "charset"))
                return true;
        }
        // The next position counts from after the current semicolon, so it is shifted back: in
        // "text/html; a=b; charset=x" semi is 9 and next is 4, which puts the second semicolon at
        // 9 + 1 + 4 = 14.
        semi = next == std::string_view::npos ? next : semi + 1 + next;
    }
    return false;
}

std::string withCharset(std::string_view type) {
    std::string out(type);
    if (type.size() >= 5 && equalsIgnoreCase(type.substr(0, 5), "text/") && !hasCharset(type))
        out += "; charset=utf-8";
    return out;
}

// The fields are views into the line and must not outlive its text. None is empty, which lets
// addMimeTypes call front on each.
std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isSpace(line[i]))
            ++i;
        std::size_t start = i;
        while (i < line.size() && !isSpace(line[i]))
            ++i;
        // After trailing blanks i equals start, and without this test an empty field would be
        // added.
        if (i > start)
            fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

void addFile(const char *path, ExtensionTable &table) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that fails while being read is left out as a whole, as one that cannot be
    // opened.
    if (in.bad())
        return;
    addMimeTypes(text, table);
}

ExtensionTable &table() {
    static ExtensionTable t;
    return t;
}

void fill() {
    ExtensionTable &t = table();
    // Replaces the whole table. Should fill throw, call_once lets a later caller run it again, and
    // that run starts over from these entries.
    t = {
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".jpg", "image/jpeg"},
        {".js", "application/x-javascript"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".xml", "text/xml; charset=utf-8"},
    };
    for (const char *path :
         {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types"})
        addFile(path, t);
}

} // namespace

void addMimeTypes(std::string_view text, ExtensionTable &table) {
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        std::vector<std::string_view> fields = fieldsOf(line);
        // The count comes first because a blank line has no fields[0]. It also skips a type that
        // lists no extensions.
        if (fields.size() < 2 || fields[0].front() == '#' ||
            fields[0].find('/') == std::string_view::npos)
            continue;
        std::string type = withCharset(fields[0]);
        for (std::size_t i = 1; i < fields.size(); ++i) {
            // A comment may follow the extensions: "text/plain txt log # notes" adds ".txt" and
            // ".log", both as "text/plain; charset=utf-8".
            if (fields[i].front() == '#')
                break;
            std::string ext = ".";
            ext += fields[i];
            table.insert_or_assign(std::move(ext), type);
        }
    }
}

// The reference stays valid after the call, since it points into the filled table or to the static
// empty text. Concurrent first callers wait in call_once until the fill is done.
const std::string &typeByExtension(std::string_view ext) {
    static std::once_flag once;
    static const std::string none;
    std::call_once(once, fill);
    // The table is read-only from here on, so lookups need no lock.
    const ExtensionTable &t = table();
    auto it = t.find(std::string(ext));
    return it == t.end() ? none : it->second;
}

// Searches backwards and stops at a slash, so a dot in a directory name does not count: "a.tar.gz"
// gives ".gz", "conf.d/hosts" gives nothing, and ".profile" gives ".profile".
std::string_view extensionOf(std::string_view path) {
    // Tests before it decrements, so index 0 is still visited and an empty path never enters the
    // loop.
    for (std::size_t i = path.size(); i-- > 0;) {
        if (path[i] == '/')
            return {};
        if (path[i] == '.')
            return path.substr(i);
    }
    return {};
}

} // namespace qiro::static_files
