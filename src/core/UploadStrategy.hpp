#pragma once
// What the upload share flow asks of an upload strategy. The Upload addon
// supplies the strategies (push in chunks, or let the service pull through
// the tunnel) and the factory "createUploadStrategy" that chooses one.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bases/Server/DownloadHandler.hpp"

namespace pwg {

// How a push upload run ended.
enum class UploadStatus { SUCCESS, CANCELLED_BY_CHUNK_FAILURE, CANCELLED_BY_USER, TIMEOUT, ERROR };

inline const char* toString(UploadStatus status) {
    switch (status) {
        case UploadStatus::SUCCESS: return "success";
        case UploadStatus::CANCELLED_BY_CHUNK_FAILURE: return "cancelled_by_chunk_failure";
        case UploadStatus::CANCELLED_BY_USER: return "cancelled_by_user";
        case UploadStatus::TIMEOUT: return "timeout";
        case UploadStatus::ERROR: return "error";
    }
    return "error";
}

// The outcome of an attempt. A pull attempt's handler keeps writing into the
// result while the local server runs, under `mutex`; the share flow reads it
// once serving has ended.
struct UploadResult {
    bool success = false;
    std::optional<std::string> link;
    std::optional<HandlerClass> requestHandler;  // pull: the local server's handler type
    std::optional<std::string> message;
    mutable std::mutex mutex;

    UploadResult() = default;
    UploadResult(bool success, std::optional<std::string> link = std::nullopt,
                 std::optional<std::string> message = std::nullopt)
        : success(success), link(std::move(link)), message(std::move(message)) {}
};

class UploadStrategy {
  public:
    virtual ~UploadStrategy() = default;

    // True when the service fetches the file from the local server (pull).
    virtual bool requireServer() const = 0;
    // Announces the upload; never throws for a refusal or a network failure:
    // the reply then has "success" false and a "message".
    virtual nlohmann::ordered_json tell(const std::string& uid, const std::string& filePath,
                                        const std::string& t,
                                        const std::optional<std::string>& link) = 0;
    virtual std::shared_ptr<UploadResult> execute(const nlohmann::ordered_json& response,
                                                  const std::string& filePath) = 0;
    // Prints the service's link, its expiry and where to change its settings.
    virtual void publish(const UploadResult& result) = 0;
    // The strategy to try after this one failed, or nothing.
    virtual std::unique_ptr<UploadStrategy> createFallbackStrategy() = 0;
};

// The upload strategy for (account key, preferred mode).
using UploadStrategyFactory = std::function<std::unique_ptr<UploadStrategy>(
    const std::string& serialNumber, const std::optional<std::string>& preferredMode)>;

// What the Upload addon hands the program. VERSION changes with the struct.
struct UploadAddonInterface {
    static constexpr std::uint32_t VERSION = 1;
    UploadStrategyFactory createUploadStrategy;
};

}  // namespace pwg
