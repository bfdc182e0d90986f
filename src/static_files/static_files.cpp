#include "static_files/static_files.hpp"

#include "http/fields.hpp"
#include "static_files/file_answer.hpp"
#include "static_files/file_cache.hpp"
#include "text/log_escape.hpp"
#include "text/percent.hpp"
#include "web/redirect_answer.hpp"
#include "web/log_text.hpp"

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

namespace qiro::static_files {

namespace {

// Logs the file served under \p name and answers with its content.
void serveNamed(web::RequestContext &ctx, const std::string &name, const FoundFile &file) {
    // The name is the client's text: control bytes are escaped so that it cannot start a
    // log line of its own.
    std::string line = "[Static] Serving ";
    text::appendLogSafe(line, name);
    ctx.log().print(line);
    serveFile(ctx, name, file.fd(), file.stat(), file.held());
}

} // namespace

StaticFiles::StaticFiles(std::string_view directory, std::string_view base) {
    std::string dir(directory);
    if (dir.empty() || dir.front() != '/') {
        std::string from(base);
        if (from.empty())
            from = std::filesystem::current_path().string();
        dir = from + "/" + dir;
    }
    dir_ = web::cleanPath(dir);
}

// Maps the decoded request path \p name below the directory and opens it. A NUL byte
// could cut the path short inside the system call, so such a name is refused; cleaning
// the rooted name first keeps ".." from rising above the directory.
static bool openBelow(const std::string &dir, std::string_view name, FoundFile &file,
                      int *error = nullptr) {
    if (name.find('\0') != std::string_view::npos)
        return false;
    std::string rooted = "/";
    rooted += name;
    std::string inner = web::cleanPath(rooted);
    if (inner == "/")
        return file.find(dir, error);
    return file.find(dir == "/" ? inner : dir + inner, error);
}

void StaticFiles::operator()(web::RequestContext &ctx) const {
    const http::Request &req = ctx.request();
    if (req.Method != "GET" && req.Method != "HEAD")
        return;

    FoundFile file;
    std::string name = req.Path;
    if (name.ends_with('/')) {
        // A path ending in "/" can only be answered with the index file of a directory
        // (or with the file the path names, when it is no directory). Trying the index
        // first spares opening the directory: when nothing on the way exists (ENOENT),
        // the directory route could not answer either; any other failure, such as a file
        // where a directory was expected, takes the full route below.
        std::string index = web::cleanPath(name + "/index.html");
        int error = 0;
        if (openBelow(dir_, index, file, &error)) {
            if (file.isDirectory())
                return;
            serveNamed(ctx, index, file);
            return;
        }
        if (error == ENOENT || name.find('\0') != std::string::npos)
            return;
    }
    if (!openBelow(dir_, req.Path, file))
        return;
    if (file.isDirectory()) {
        if (!name.ends_with('/')) {
            std::string target = escapePath(name + "/");
            if (!req.RawQuery.empty())
                target += "?" + req.RawQuery;
            web::redirectAnswer(ctx.response(), req, target, 302);
            return;
        }
        name = web::cleanPath(name + "/index.html");
        if (!openBelow(dir_, name, file) || file.isDirectory())
            return;
    }

    serveNamed(ctx, name, file);
}

web::Stage makeStaticFiles(std::string_view directory, std::string_view base) {
    return StaticFiles(directory, base);
}

std::string escapePath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (char ch : path) {
        auto c = static_cast<unsigned char>(ch);
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        switch (c) {
        case '-':
        case '_':
        case '.':
        case '~':
        case '$':
        case '&':
        case '+':
        case ',':
        case '/':
        case ':':
        case ';':
        case '=':
        case '@':
            keep = true;
            break;
        default:
            break;
        }
        if (keep) {
            out += ch;
            continue;
        }
        text::appendPercentEscape(out, c);
    }
    return out;
}

} // namespace qiro::static_files
