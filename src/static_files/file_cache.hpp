#pragma once

// How the static files stage finds a file on disk: its metadata by one stat(2) of its path,
// and, for a small regular file that has not changed since it was last read, its content
// from memory instead of opening and reading it again.

#include <memory>
#include <string>
#include <sys/stat.h>

namespace qiro::static_files {

/// The whole content of a small file as it was read, with the type content sniffing gives
/// its first bytes and its modification time as an HTTP date.
struct HeldContent {
    std::string Bytes;
    std::string SniffedType;
    std::string LastModified;
};

/// A file found below a served directory: its metadata, and either its content held in
/// memory (Held) or an open descriptor (Fd, closed with this object). A directory, and a
/// file that is neither small nor settled, comes with the descriptor.
class FoundFile {
  public:
    FoundFile() = default;
    FoundFile(const FoundFile &) = delete;
    FoundFile &operator=(const FoundFile &) = delete;
    ~FoundFile() { close(); }

    /// Finds \p path: false (and nothing found) when the path names nothing that can be
    /// opened for reading, with the failing call's errno in \p error when given. A small
    /// regular file is answered from the calling thread's copy when its metadata (device,
    /// inode, size, mode, owner, modification and change times) is what it was when the
    /// copy was read; otherwise the file is opened, as is every other kind of file.
    bool find(const std::string &path, int *error = nullptr);

    int fd() const { return fd_; }
    const struct stat &stat() const { return st_; }
    bool isDirectory() const { return S_ISDIR(st_.st_mode); }
    /// The content held in memory, or null when the file is to be read through fd().
    const HeldContent *held() const { return held_.get(); }

  private:
    bool open(const std::string &path, int *error);
    void close();

    int fd_ = -1;
    struct stat st_ {};
    // Shared with the thread's cache: a coroutine waiting to send keeps its copy alive while
    // another request of its loop replaces the entry.
    std::shared_ptr<const HeldContent> held_;
};

/// Files up to this size are held in memory once they have settled.
constexpr std::size_t HeldFileLimit = 16 * 1024;

/// Whether the calling thread holds a copy of the file at \p path (for tests).
bool isHeld(const std::string &path);

} // namespace qiro::static_files
