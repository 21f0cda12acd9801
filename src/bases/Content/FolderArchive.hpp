#pragma once
// Folders and files shared as one ZIP archive, built as it is read and never
// written anywhere. The entries are stored, not compressed, so the archive's
// exact size is known as soon as the tree has been walked: downloads get a
// Content-Length, byte ranges and resumption like any file, and the same
// tree always gives the same bytes (see detail/ZipRecords.hpp and
// detail/FolderWalk.hpp for the format and for what goes in).
//
// The one thing not known up front is each file's CRC-32, which its local
// header and its central record carry. A thread of the archive reads the
// files once, in archive order, from the start of the share; a read that
// reaches a record whose CRC is not known yet waits for it (readable() and
// whenReadable() let a caller avoid the wait). The bytes of the files
// themselves never wait, and fileSlice() names them for sendfile.
//
// A file that is modified, replaced or removed while it is shared is found
// out by that pass, when it is opened again, after every read of it, and by
// changed() for files being sent: reads that cover it fail with
// ContentChangedError, the sharer is told once, and no byte of another
// version is sent under the announced checksum.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bases/Content/ShareContent.hpp"
#include "bases/Content/detail/FolderWalk.hpp"

namespace pwg {

class FolderArchive final : public ShareContent {
  public:
    struct Options {
        // The checksum pass's progress: bytes of the files read so far, and
        // of all of them. Called on the pass's thread: once before it reads
        // anything, a few times a second at most, and once at the end.
        std::function<void(std::uint64_t done, std::uint64_t total)> onChecksumProgress;
        // Called once on the pass's thread when every file has been read.
        std::function<void()> onChecksumsDone;
        // The line for the sharer, once for each file found changed; called
        // on whichever thread found it.
        std::function<void(const std::string& line)> onChange;
    };

    // Walks `paths` and starts the checksum pass. UserError for what the
    // user can mend (see walkFolders); the paths must not be empty.
    static std::shared_ptr<FolderArchive> open(const std::vector<std::filesystem::path>& paths,
                                               Options options = {});
    ~FolderArchive() override;
    FolderArchive(const FolderArchive&) = delete;
    FolderArchive& operator=(const FolderArchive&) = delete;

    // One line for each thing left out of the archive, in archive order.
    const std::vector<std::string>& skipped() const { return tree_.skipped; }
    // Entries in the archive: files and folders.
    std::size_t entryCount() const { return tree_.entries.size(); }
    std::size_t fileCount() const { return fileCount_; }
    // Bytes of all the files together.
    std::uint64_t contentSize() const { return contentSize_; }
    // Whether the checksum pass has read every file.
    bool checksumsDone() const { return checked_.load() == tree_.entries.size(); }

    ContentKind kind() const override { return ContentKind::ARCHIVE; }
    std::string name() const override { return tree_.archiveName; }
    std::string mimeType() const override { return "application/zip"; }
    std::uint64_t size() const override { return size_; }
    std::string validator() const override { return validator_; }
    std::time_t modified() const override { return modified_; }
    // Adds the counts and the first entries to the common members:
    // "entryCount", "fileCount", "contentSize", "firstEntries" (names and
    // sizes, folders' names ending with '/').
    nlohmann::ordered_json info() const override;
    std::uint64_t readable(std::uint64_t offset) const override;
    void whenReadable(std::uint64_t offset, std::function<void()> ready) override;
    std::size_t read(std::uint64_t offset, std::span<char> buffer) override;
    std::optional<FileSlice> fileSlice(std::uint64_t offset, std::uint64_t count) const override;
    std::optional<std::string> changed() const override;

  private:
    struct Place {
        std::uint32_t dosTime = 0;
        std::uint64_t local = 0;    // the local header
        std::uint64_t data = 0;     // the file's bytes
        std::uint64_t central = 0;  // the central directory record
    };
    class OpenFile;

    FolderArchive(detail::FolderTree tree, Options options);
    void layOut();
    void checksumPass();
    std::uint32_t checksumOf(std::size_t index, std::vector<char>& block, std::uint64_t& done,
                             const std::function<void(bool)>& report);
    void copyAt(std::uint64_t offset, char* out, std::size_t count);
    void readFileBytes(std::size_t index, std::uint64_t offset, char* out, std::size_t count);
    std::shared_ptr<OpenFile> openFile(std::size_t index) const;
    // Records that the entry's file is no longer what was announced; the
    // first time, tells the sharer.
    void fail(std::size_t index, const std::string& line) const;
    std::optional<std::string> failure(std::size_t index) const;
    std::optional<std::string> differs(std::size_t index, const struct stat& now) const;
    std::size_t checkedNeeded(std::uint64_t offset, std::uint64_t count) const;
    void lowerWakeAt(std::size_t need);
    std::size_t entryAt(std::uint64_t offset) const;
    std::size_t recordAt(std::uint64_t offset) const;
    std::string describe(std::size_t index, const char* what) const;

    detail::FolderTree tree_;
    Options options_;
    std::vector<Place> places_;
    std::uint64_t centralOffset_ = 0;
    std::uint64_t centralEnd_ = 0;
    std::string endRecords_;
    std::uint64_t size_ = 0;
    std::size_t fileCount_ = 0;
    std::uint64_t contentSize_ = 0;
    std::time_t modified_ = 0;
    std::string validator_;

    // The checksum pass: entries [0, checked_) have their CRC in crcs_.
    // Whoever waits for more says, in wakeAt_, how many entries it needs
    // checked (under mutex_, then looking at checked_ again), and the pass
    // wakes waiters only once that many are.
    static constexpr std::size_t NOBODY_WAITS = static_cast<std::size_t>(-1);
    std::vector<std::uint32_t> crcs_;
    std::atomic<std::size_t> checked_{0};
    std::atomic<std::size_t> wakeAt_{NOBODY_WAITS};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable progressed_;
    // whenReadable() callbacks, with the checked entries each needs.
    std::vector<std::pair<std::size_t, std::function<void()>>> waiters_;
    mutable std::map<std::size_t, std::string> failures_;
    mutable std::optional<std::string> firstFailure_;
    mutable std::atomic<bool> anyFailure_{false};

    // Files opened for reading and sending, the most recent first.
    mutable std::mutex filesMutex_;
    mutable std::vector<std::pair<std::size_t, std::shared_ptr<OpenFile>>> openFiles_;
    mutable std::atomic<std::int64_t> lastCheck_{0};

    std::thread pass_;
};

}  // namespace pwg
