#pragma once
// The shared file as a share's content. The file is opened once, when the
// share starts, and what it is then (size, modification time, identity) is
// what the share announces; the bytes are read from that one descriptor, and
// the server hands them to sockets with sendfile.
//
// A file changed in place, replaced or deleted while it is shared no longer
// matches what was announced (its digest, its size): changed() says so, and
// read() refuses, so that no byte of another version is ever sent.
#include <sys/types.h>

#include <filesystem>
#include <memory>

#include "bases/Content/ShareContent.hpp"

namespace pwg {

class FileContent final : public ShareContent {
  public:
    // Opens the file at `path`; OSError when it cannot be read, UserError
    // when it is not a regular file.
    static std::shared_ptr<FileContent> open(const std::filesystem::path& path);
    ~FileContent() override;
    FileContent(const FileContent&) = delete;
    FileContent& operator=(const FileContent&) = delete;

    const std::filesystem::path& path() const { return path_; }

    ContentKind kind() const override { return ContentKind::FILE; }
    std::string name() const override { return name_; }
    std::string mimeType() const override { return mimeType_; }
    std::uint64_t size() const override { return size_; }
    std::string validator() const override { return validator_; }
    std::time_t modified() const override { return modified_.tv_sec; }
    std::size_t read(std::uint64_t offset, std::span<char> buffer) override;
    std::optional<FileSlice> fileSlice(std::uint64_t offset, std::uint64_t count) const override;
    std::optional<std::string> changed() const override;

  private:
    FileContent(std::filesystem::path path, int fd);

    std::filesystem::path path_;
    std::string name_;
    std::string mimeType_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    timespec modified_{};
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::string validator_;
};

}  // namespace pwg
