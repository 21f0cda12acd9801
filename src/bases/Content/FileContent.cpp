#include "bases/Content/FileContent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bases/Content/MimeType.hpp"

namespace pwg {

namespace {

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

std::shared_ptr<FileContent> FileContent::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw OSError("\"" + path.string() + "\" cannot be read: " + std::strerror(errno));
    try {
        return std::shared_ptr<FileContent>(new FileContent(path, fd));
    } catch (...) {
        ::close(fd);
        throw;
    }
}

FileContent::FileContent(std::filesystem::path path, int fd)
    : path_(std::filesystem::absolute(path)), fd_(fd) {
    struct stat info {};
    if (::fstat(fd_, &info) != 0)
        throw OSError("\"" + path_.string() + "\" cannot be read: " + std::strerror(errno));
    // A device or a FIFO has no size to announce and no end to serve.
    if (!S_ISREG(info.st_mode))
        throw UserError("\"" + path_.string() + "\" is not a regular file, please choose a file.");
    // Opened without blocking so that a FIFO put in the file's place cannot
    // hang the share; reads of a regular file block as usual.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    name_ = path_.filename().string();
    mimeType_ = guessMimeType(name_);
    size_ = static_cast<std::uint64_t>(info.st_size);
    modified_ = info.st_mtim;
    device_ = info.st_dev;
    inode_ = info.st_ino;
    char text[96];
    std::snprintf(text, sizeof text, "%llx-%llx%09lx-%llx", static_cast<unsigned long long>(size_),
                  static_cast<unsigned long long>(modified_.tv_sec),
                  static_cast<unsigned long>(modified_.tv_nsec),
                  static_cast<unsigned long long>(inode_));
    validator_ = text;
}

FileContent::~FileContent() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t FileContent::read(std::uint64_t offset, std::span<char> buffer) {
    if (offset >= size_) return 0;
    // Never more than was announced, even from a file that grew.
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - offset));
    std::size_t done = 0;
    while (done < wanted) {
        const ssize_t got = ::pread(fd_, buffer.data() + done, wanted - done,
                                    static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw OSError("Cannot read the shared file: " + std::string(std::strerror(errno)));
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    // Checked after reading: what was read belongs to the announced version
    // only if the file still is that version now.
    if (auto why = changed()) throw ContentChangedError(*why);
    return done;
}

std::optional<FileSlice> FileContent::fileSlice(std::uint64_t offset, std::uint64_t count) const {
    if (offset >= size_) return std::nullopt;
    return FileSlice{fd_, offset, std::min(count, size_ - offset)};
}

std::optional<std::string> FileContent::changed() const {
    struct stat now {};
    if (::fstat(fd_, &now) != 0) return "The shared file " + name_ + " cannot be read any more.";
    if (static_cast<std::uint64_t>(now.st_size) != size_ || !sameTime(now.st_mtim, modified_))
        return "The shared file " + name_ + " was modified while it was shared.";
    struct stat there {};
    if (::stat(path_.c_str(), &there) != 0)
        return "The shared file " + name_ + " was deleted or moved while it was shared.";
    if (there.st_dev != device_ || there.st_ino != inode_)
        return "The shared file " + name_ + " was replaced while it was shared.";
    return std::nullopt;
}

}  // namespace pwg
