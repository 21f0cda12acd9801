#pragma once
// The default strategy: the program sends the file itself, cut into chunks
// that are read from disk only while they are sent, several at a time, each
// with its CRC-32C, retried with back-off and jitter; then commits the chunk
// receipts, concludes the upload and waits until the service has the file.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "addons/Upload/BaseUpload.hpp"
#include "addons/Upload/UploadPlan.hpp"

namespace pwg::upload {

inline constexpr int DEFAULT_MAX_RETRIES_PER_CHUNK = 5;
inline constexpr double DEFAULT_INITIAL_RETRY_DELAY_SECONDS = 1;
inline constexpr double DEFAULT_RETRY_BACKOFF_FACTOR = 2;
inline constexpr double DEFAULT_RETRY_JITTER_SECONDS = 0.5;
inline constexpr double DEFAULT_CHUNK_UPLOAD_TIMEOUT = 60;
inline constexpr double DEFAULT_CHUNK_EXECUTOR_TIMEOUT = 120;

// One chunk: its number (from 1) and where its bytes lie in the file.
struct ChunkData {
    std::uint64_t chunkIndex = 0;
    std::uint64_t offset = 0;
    std::uint64_t dataSize = 0;
    std::uint64_t totalChunks = 0;
};

// What one upload run gives: the chunk replies (or failure records) in the
// order the chunks finished, and how the run ended. `failure` carries the
// text of a run that ended without a status of its own (the time limit).
struct UploadRun {
    UploadStatus status = UploadStatus::SUCCESS;
    std::vector<Json> results;
    std::optional<std::string> failure;
};

class PushUpload : public BaseUpload {
  public:
    PushUpload(std::string serialNumber, UploadServices services);

    std::shared_ptr<UploadResult> execute(const Json& response,
                                          const std::string& filePath) override;
    std::unique_ptr<UploadStrategy> createFallbackStrategy() override;

    Json commit(const std::string& uid, const std::string& filePath, const std::string& t,
                const Json& uploadResponses, const Json& extra = Json::object());

    // The run itself: every chunk of the file sent, or the reason it stopped.
    UploadRun _postFile(const std::string& uid, const std::string& t, const std::string& filePath);
    // One request for one chunk; never throws (failures become replies with
    // success false), except FileChanged when the file no longer holds the chunk.
    Json _postChunk(int fd, const ChunkData& chunk, const std::string& uid, const std::string& t,
                    const std::string& filename, std::uint64_t fileSize,
                    const std::atomic<bool>* cancel);

    int maxRetriesPerChunk = DEFAULT_MAX_RETRIES_PER_CHUNK;
    double initialRetryDelay = DEFAULT_INITIAL_RETRY_DELAY_SECONDS;
    double retryBackoffFactor = DEFAULT_RETRY_BACKOFF_FACTOR;
    double retryJitter = DEFAULT_RETRY_JITTER_SECONDS;
    std::optional<std::vector<std::string>> uploadEndpoints;
    std::string uploadMethod = "POST";
    std::optional<std::string> commitEndpoint;
    std::optional<std::uint64_t> chunkSize;
    // A terminal bar (true) or log lines (false); by default the bar in
    // command-line mode.
    std::optional<bool> progressBar;
    // The memory the chunks may take; the system's by default.
    std::function<std::optional<std::uint64_t>()> memoryQuery = &availableMemory;

  protected:
    std::string mode() const override { return "push"; }
    void afterTell(const Json& reply, std::uint64_t fileSize) override;
};

// The file was cut short or could not be read while it was uploaded.
class FileChanged : public Error {
  public:
    using Error::Error;
};

// The checksum of `length` bytes of `fd` from `offset`, read in small
// pieces; stops with TransferCancelled once `cancel` is set.
std::uint32_t checksumFileRange(int fd, std::uint64_t offset, std::uint64_t length,
                                const std::atomic<bool>* cancel = nullptr);

// Every byte other than ASCII letters, digits, "_", ".", "-" and "~" as %XX.
std::string percentEncodeFilename(const std::string& name);

}  // namespace pwg::upload
