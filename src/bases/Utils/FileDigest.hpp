#pragma once
// The shared file's SHA-256, computed on a thread of its own at disk speed so
// that it never holds up the link; the recipient checks what arrived with it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace pwg {

// SHA-256 of the file at `path` in lowercase hex, read in large blocks.
// Stops early with nothing when `cancelled` becomes true; OSError when the
// file cannot be read.
std::optional<std::string> sha256OfFile(const std::string& path,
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
    // Cancels a digest still running and waits for its thread.
    ~FileDigest();
    FileDigest(const FileDigest&) = delete;
    FileDigest& operator=(const FileDigest&) = delete;

    // The hex digest once known.
    std::optional<std::string> sha256() const;

  private:
    std::atomic<bool> cancelled_{false};
    mutable std::mutex mutex_;
    std::optional<std::string> sha256_;
    std::thread thread_;
};

}  // namespace pwg
