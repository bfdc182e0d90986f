#include "trace/stack_text.hpp"
#include "text/hex.hpp"
#include "trace/throw_hook.hpp"

#include <boost/stacktrace/frame.hpp>

#include <fstream>
#include <vector>

namespace qiro::trace {

using http::StackFilter;

namespace {

bool isMachinery(const std::string &name) {
    return name.empty() || name.rfind("__cxa_", 0) == 0 || name.rfind("std::__throw_", 0) == 0 ||
           name.rfind("boost::throw_exception", 0) == 0 ||
           name.find("boost::stacktrace::") != std::string::npos;
}

bool isOmitted(const std::string &name, StackFilter filter) {
    return (!filter.Omit1.empty() && name.find(filter.Omit1) != std::string::npos) ||
           (!filter.Omit2.empty() && name.find(filter.Omit2) != std::string::npos);
}

std::string_view trim(std::string_view s) {
    const char *ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos)
        return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// The lines of the source file read last, kept for the consecutive frames in it.
struct SourceCache {
    std::string Path;
    bool Readable = false;
    std::vector<std::string> Lines;

    bool load(const std::string &path) {
        if (path == Path)
            return Readable;
        Path = path;
        Lines.clear();
        std::ifstream in(path);
        Readable = static_cast<bool>(in);
        for (std::string line; Readable && std::getline(in, line);)
            Lines.push_back(std::move(line));
        return Readable;
    }
};

} // namespace

std::string unqualifiedName(std::string_view name) {
    std::string_view s = trim(name);
    // Drop the parameter list and what follows it (const, ref-qualifiers).
    if (auto close = s.rfind(')'); close != std::string_view::npos) {
        int depth = 0;
        for (std::size_t i = close + 1; i-- > 0;) {
            if (s[i] == ')')
                ++depth;
            else if (s[i] == '(' && --depth == 0) {
                s = s.substr(0, i);
                break;
            }
        }
    }
    // The last component at nesting depth 0, after "::" or a return type's blank.
    int depth = 0;
    for (std::size_t i = s.size(); i-- > 0;) {
        char c = s[i];
        if (c == ')' || c == '>' || c == '}' || c == ']')
            ++depth;
        else if (c == '(' || c == '<' || c == '{' || c == '[')
            --depth;
        else if (depth == 0 && ((c == ':' && i > 0 && s[i - 1] == ':') || c == ' ')) {
            if (c == ' ' && s.substr(0, i).ends_with("operator"))
                continue; // "operator new" is one name
            s = s.substr(i + 1);
            break;
        }
    }
    s = trim(s);
    if (s.empty())
        return "???";
    return std::string(s);
}

std::string stackText(StackFilter filter) {
    std::string out;
    SourceCache cache;
    bool top = true;
    std::size_t count = 0;
    const void *const *frames = lastThrowFrames(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto addr = reinterpret_cast<std::uintptr_t>(frames[i]);
        // Past the first frame an address is where a call returns to; its line is the
        // call's line one byte before it.
        std::uintptr_t lookup = (i == 0 || addr == 0) ? addr : addr - 1;
        boost::stacktrace::frame f(reinterpret_cast<const void *>(lookup));
        std::string name = f.name();
        if (top && isMachinery(name))
            continue;
        top = false;
        if (isOmitted(name, filter) || name.find("boost::stacktrace::") != std::string::npos)
            continue;
        std::string file = f.source_file();
        std::size_t line = f.source_line();
        out += file.empty() ? "???" : file;
        out += ':';
        out += std::to_string(line);
        out += " (";
        out += "0x";
        text::appendHexNumber(out, addr);
        out += ")\n";
        if (file.empty() || !cache.load(file))
            continue;
        out += '\t';
        out += unqualifiedName(name);
        out += ": ";
        if (line == 0 || line > cache.Lines.size())
            out += "???";
        else
            out += trim(cache.Lines[line - 1]);
        out += '\n';
    }
    return out;
}

namespace {

// Installed when this library is linked: it is an object library, so this object is
// always part of the program and its initializer runs before main.
void saveRecord(http::ThrowRecord &out) {
    std::size_t count = 0;
    const void *const *frames = lastThrowFrames(count);
    out.assign(frames, frames + count);
}

void restoreRecord(const http::ThrowRecord &record) {
    setLastThrowFrames(record.data(), record.size());
}

[[maybe_unused]] const bool Installed =
    (http::setStackTextSource(&stackText), http::setThrowRecordHooks({&saveRecord, &restoreRecord}),
     true);

} // namespace

} // namespace qiro::trace
