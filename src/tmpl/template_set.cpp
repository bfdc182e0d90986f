/*
 * Keeps parsed template trees by name, prepares each of them once for element text and renders
 * from the prepared entries. A directory load walks the tree depth first, feeds matching files to
 * TemplateSet::parse and then prepares the set. Parsing has to be finished before preparation,
 * because entries_ is filled in a single pass. After that pass rendering reads entries_ without a
 * lock, relying on prepared_ being set last.
 */
#include "tmpl/template_set.hpp"

#include "tmpl/parser.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qiro::tmpl {

void TemplateSet::declareFunction(std::string name) { functions_.insert(std::move(name)); }

Error TemplateSet::parse(std::string_view name, std::string_view text) {
    auto isFunction = [this](std::string_view n) { return functions_.count(n) > 0; };
    Parsed parsed = tmpl::parse(name, text, isFunction);
    if (!parsed.ok())
        return parsed.failure();
    // Trees are merged one at a time, so when a duplicate stops the loop, the ones before it stay
    // in the set.
    for (auto &tree : parsed.value()) {
        auto it = trees_.find(tree->Name);
        if (it == trees_.end()) {
            trees_.emplace(tree->Name, std::move(tree));
            continue;
        }
        // With "nav" already in the set, an empty second body is dropped here, a non-empty one
        // replaces an empty first body below, and two non-empty ones fail.
        if (tree->isEmpty())
            continue;
        if (!it->second->isEmpty())
            return makeError(Errc::Parse,
                             "template: " + tree->Origin + ":" + std::to_string(tree->Where.Line) +
                                 ":" + std::to_string(tree->Where.Col) +
                                 ": multiple definition of template \"" + tree->Name + "\"");
        it->second = std::move(tree);
    }
    return {};
}

void TemplateSet::prepare() {
    std::lock_guard lock(prepareMutex_);
    prepareLocked();
}

// The caller must hold prepareMutex_. It is const because execute may trigger it on a const set;
// the members it fills are mutable.
void TemplateSet::prepareLocked() const {
    // Tested again under the lock, since another thread may have prepared the set while this one
    // waited.
    if (prepared_.load(std::memory_order_acquire))
        return;
    for (const auto &[name, tree] : trees_) {
        Entry e;
        e.Prog = programs_.get(name, Context{});
        // A failure is stored rather than returned, so it surfaces only when this template is
        // rendered by name.
        if (e.Prog->Failure)
            e.Failure = e.Prog->Failure;
        else if (e.Prog->End != Context{})
            e.Failure = makeError(Errc::Unescapable,
                                  "template: " + name +
                                      ": a template the engine cannot escape safely: it ends "
                                      "in " +
                                      e.Prog->End.describe() + ", not in element text");
        entries_.emplace(name, std::move(e));
    }
    // Set after the last entry is in place: a thread that reads true with acquire order also sees
    // the complete map.
    prepared_.store(true, std::memory_order_release);
}

bool TemplateSet::contains(std::string_view name) const { return trees_.count(name) > 0; }

std::vector<std::string> TemplateSet::names() const {
    std::vector<std::string> out;
    for (const auto &[name, tree] : trees_)
        out.push_back(name);
    return out;
}

Error TemplateSet::execute(std::string &out, std::string_view name, const Value &data,
                           std::span<const Binding> bindings) const {
    if (!prepared_.load(std::memory_order_acquire)) {
        std::lock_guard lock(prepareMutex_);
        prepareLocked();
    }
    auto it = entries_.find(name);
    if (it == entries_.end())
        return makeError(Errc::MissingTemplate,
                         "template: no template named \"" + std::string(name) + "\"");
    if (it->second.Failure)
        return it->second.Failure;
    return tmpl::execute(*it->second.Prog, out, data, bindings);
}

namespace {

struct Walker {
    TemplateSet &Set;
    const std::vector<std::string> &Extensions;
    const std::string &Root;
    Error Failure;

    Error readFile(const std::string &path, std::string &text) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // Reads errno at the time of the call, so it must run before close, which may change it.
        auto failure = [&] {
            return makeError(Errc::Read,
                             "template: cannot read " + path + ": " + std::strerror(errno));
        };
        if (fd < 0)
            return failure();
        char buf[16384];
        while (true) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                Error e = failure();
                ::close(fd);
                return e;
            }
            if (n == 0)
                break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return {};
    }

    bool visit(const std::string &path, const std::string &rel, bool isDir) {
        // The extension runs from the first "." of the relative path, directories included.
        std::string_view relView = rel.empty() ? std::string_view(".") : std::string_view(rel);
        std::size_t dot = relView.find('.');
        // For "mail/body.html.tmpl" ext is ".html.tmpl" and the name becomes "mail/body"; without
        // a dot ext is empty.
        std::string_view ext = dot == std::string_view::npos ? "" : relView.substr(dot);
        for (const auto &want : Extensions) {
            if (ext != want)
                continue;
            std::string text;
            if (Error e = readFile(path, text)) {
                Failure = e;
                return false;
            }
            std::string name(relView.substr(0, relView.size() - ext.size()));
            if (Error e = Set.parse(name, text)) {
                Failure = e;
                return false;
            }
            break;
        }
        // A missing start directory also comes in with isDir false, and so ends here without a
        // failure.
        if (!isDir)
            return true;
        // A directory that is there but cannot be listed (no permission, no descriptor
        // left, an I/O error) is a failure: taken as empty, it would leave every page
        // without its templates.
        auto unreadable = [&] {
            Failure = makeError(Errc::Read, "template: cannot read directory " + path + ": " +
                                                std::strerror(errno));
            return false;
        };
        DIR *d = ::opendir(path.c_str());
        if (!d)
            return unreadable();
        std::vector<std::string> entries;
        for (;;) {
            // readdir returns null both at the end and on an error; only errno, cleared before
            // each call, tells them apart.
            errno = 0;
            dirent *ent = ::readdir(d);
            if (!ent)
                break;
            std::string n = ent->d_name;
            if (n != "." && n != "..")
                entries.push_back(std::move(n));
        }
        if (errno != 0) {
            bool failed = unreadable();
            ::closedir(d);
            return failed;
        }
        ::closedir(d);
        // readdir promises no order; sorting fixes the parse order, and with it which duplicate
        // definition is reported.
        std::sort(entries.begin(), entries.end());
        for (const auto &n : entries) {
            std::string child = path + "/" + n;
            struct stat st {};
            // lstat does not follow links, so a link to a directory is not descended into and
            // cannot cause a loop.
            bool dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            if (!visit(child, rel.empty() ? n : rel + "/" + n, dir))
                return false;
        }
        return true;
    }
};

} // namespace

Error loadDirectory(TemplateSet &set, const std::string &dir,
                    const std::vector<std::string> &extensions) {
    Walker w{set, extensions, dir, {}};
    struct stat st {};
    bool isDir = ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!w.visit(dir, "", isDir))
        return w.Failure;
    // Reached only after a complete walk. A template that cannot be escaped does not fail the
    // load; execute returns its failure later.
    set.prepare();
    return {};
}

} // namespace qiro::tmpl
