#include "static_files/file_cache.hpp"

#include "http/sniff.hpp"
#include "text/time_text.hpp"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>
#include <unordered_map>

namespace qiro::static_files {

namespace {

// The bytes content sniffing looks at.
constexpr std::size_t SniffLength = 512;

// Paths each thread remembers; past that it forgets them all and starts again, so that
// requests for ever new names cost a bounded amount of memory.
constexpr std::size_t RememberedPaths = 128;

// A copy is made only of a file whose modification and change times are this far in the
// past. Every later change of the file sets its change time to the clock at that moment,
// which is then later than the time kept with the copy, so the next stat(2) tells the
// change even when size and modification time stay the same (an in-place rewrite within
// one tick of the file system's clock, or a modification time set back).
constexpr std::time_t SettledSeconds = 2;

// What one stat(2) of a path told, as far as it decides whether a copy still stands.
struct Identity {
    dev_t Dev = 0;
    ino_t Ino = 0;
    off_t Size = 0;
    mode_t Mode = 0;
    uid_t Uid = 0;
    gid_t Gid = 0;
    timespec Mtim{};
    timespec Ctim{};

    static Identity of(const struct stat &st) {
        return {st.st_dev, st.st_ino, st.st_size, st.st_mode,
                st.st_uid, st.st_gid, st.st_mtim, st.st_ctim};
    }
    bool operator==(const Identity &o) const {
        return Dev == o.Dev && Ino == o.Ino && Size == o.Size && Mode == o.Mode && Uid == o.Uid &&
               Gid == o.Gid && Mtim.tv_sec == o.Mtim.tv_sec && Mtim.tv_nsec == o.Mtim.tv_nsec &&
               Ctim.tv_sec == o.Ctim.tv_sec && Ctim.tv_nsec == o.Ctim.tv_nsec;
    }
};

// A remembered path: a copy of the small file it named, or the fact that it named nothing
// (so the next look is one stat(2), not a failing open(2)), or neither: the path is looked
// up by stat(2) first, as it has been seen.
struct Remembered {
    Identity Id;
    std::shared_ptr<const HeldContent> Copy;
    bool Missing = false;
};

struct HeldFiles {
    std::unordered_map<std::string, Remembered> Paths;

    Remembered &remember(const std::string &path) {
        if (Paths.size() >= RememberedPaths && Paths.find(path) == Paths.end())
            Paths.clear();
        return Paths[path];
    }
};

HeldFiles &heldFiles() {
    thread_local HeldFiles files;
    return files;
}

bool settled(const struct stat &st) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return st.st_mtim.tv_sec + SettledSeconds < now.tv_sec &&
           st.st_ctim.tv_sec + SettledSeconds < now.tv_sec;
}

// The whole file, read by position; null when it cannot be read whole or its size is not
// the one its metadata gave.
std::shared_ptr<const HeldContent> readWhole(int fd, const struct stat &st) {
    auto copy = std::make_shared<HeldContent>();
    auto size = static_cast<std::size_t>(st.st_size);
    copy->Bytes.resize(size);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::pread(fd, copy->Bytes.data() + got, size - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return nullptr;
        got += static_cast<std::size_t>(n);
    }
    copy->SniffedType = http::sniffContentType(std::string_view(copy->Bytes).substr(0, SniffLength));
    copy->LastModified = text::formatHttpDate(st.st_mtim.tv_sec);
    return copy;
}

} // namespace

bool isHeld(const std::string &path) {
    const HeldFiles &files = heldFiles();
    auto it = files.Paths.find(path);
    return it != files.Paths.end() && it->second.Copy != nullptr;
}

void FoundFile::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    held_.reset();
}

bool FoundFile::open(const std::string &path, int *error) {
    do
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
        if (error)
            *error = errno;
        return false;
    }
    if (::fstat(fd_, &st_) != 0) {
        close();
        return false;
    }
    return true;
}

bool FoundFile::find(const std::string &path, int *error) {
    close();
    HeldFiles &files = heldFiles();
    auto it = files.Paths.find(path);
    if (it != files.Paths.end()) {
        // Seen before: one stat(2) tells whether what was kept still stands.
        struct stat now {};
        if (::stat(path.c_str(), &now) != 0) {
            int failure = errno;
            it->second = Remembered{};
            it->second.Missing = failure == ENOENT;
            if (error)
                *error = failure;
            return false;
        }
        if (it->second.Copy && Identity::of(now) == it->second.Id) {
            st_ = now;
            held_ = it->second.Copy;
            return true;
        }
    }
    int failure = 0;
    if (!open(path, &failure)) {
        if (error)
            *error = failure;
        // Only a path that names nothing is remembered as such; any other failure (no
        // permission, a file where a directory was expected) is looked up afresh.
        if (failure == ENOENT)
            files.remember(path) = Remembered{{}, nullptr, true};
        else if (it != files.Paths.end())
            files.Paths.erase(path);
        return false;
    }
    if (!S_ISREG(st_.st_mode) || static_cast<std::uint64_t>(st_.st_size) > HeldFileLimit ||
        !settled(st_)) {
        if (it != files.Paths.end())
            files.Paths.erase(path);
        return true;
    }
    std::shared_ptr<const HeldContent> copy = readWhole(fd_, st_);
    if (copy == nullptr)
        return true; // served through the descriptor, which reports the failure as before
    files.remember(path) = Remembered{Identity::of(st_), copy, false};
    held_ = std::move(copy);
    ::close(fd_);
    fd_ = -1;
    return true;
}

} // namespace qiro::static_files
