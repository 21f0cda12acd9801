#pragma once
// The shared file's SHA-256, computed on a thread of its own at disk speed so
// that it never holds up the link; the recipient checks what arrived with it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

namespace pwg {

// SHA-256 of the file at `path` in lowercase hex, read in large blocks.
// Stops early with nothing when `cancelled` becomes true; OSError when the
// file cannot be read.
std::optional<std::string> sha256OfFile(const std::string& path,
                                        const std::atomic<bool>* cancelled = nullptr);

// Reads up to `buffer.size()` bytes from `offset` and answers how many; 0 at
// the end. Throws when the bytes cannot be read.
using DigestSource = std::function<std::size_t(std::uint64_t offset, std::span<char> buffer)>;

// SHA-256 of what `source` reads from offset 0 to its end, like sha256OfFile.
std::optional<std::string> sha256OfSource(const DigestSource& source,
                                          const std::atomic<bool>* cancelled = nullptr);

class FileDigest {
  public:
    struct Result {
        std::string sha256;  // empty when the file could not be read
        std::string error;   // why, when it could not
        double seconds = 0;
    };
    using Callback = std::function<void(const Result&)>;

    // Starts at once; `onDone` runs on the digest's thread when it is done
    // (not when it was cancelled).
    FileDigest(std::string path, Callback onDone);
    // The same for bytes that are not one file on disk (an archive built as
    // it is read).
    FileDigest(DigestSource source, Callback onDone);
    // Cancels a digest still running and waits for its thread.
    ~FileDigest();
    FileDigest(const FileDigest&) = delete;
    FileDigest& operator=(const FileDigest&) = delete;

    // The hex digest once known.
    std::optional<std::string> sha256() const;

  private:
    using Compute = std::function<std::optional<std::string>(const std::atomic<bool>* cancelled)>;
    void start(Compute compute, Callback onDone);

    std::atomic<bool> cancelled_{false};
    mutable std::mutex mutex_;
    std::optional<std::string> sha256_;
    std::thread thread_;
};

}  // namespace pwg
