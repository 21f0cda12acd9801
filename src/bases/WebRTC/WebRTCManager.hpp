#pragma once
// The direct browser-to-sharer transfer as the download server sees it. The
// server owns one manager per share and routes the page's signalling requests
// to it. This base has no WebRTC stack: it refuses offers, so the page falls
// back to the relayed HTTP download, and answers every other request "skip".
// A manager with a real stack derives from it and replaces the operations.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bases/Kernel/Logger.hpp"

namespace pwg {

class WebRTCManager {
  public:
    using LoggerCallback = std::function<void(const std::string&)>;
    using DownloadCallback = std::function<void()>;
    using SizeFormatter = std::function<std::string(std::uint64_t)>;
    using Operation = std::function<nlohmann::ordered_json()>;

    static constexpr std::chrono::seconds RUN_ASYNC_TIMEOUT{15};
    static constexpr std::chrono::seconds CLOSE_TIMEOUT{5};

    WebRTCManager(LoggerCallback loggerCallback, DownloadCallback downloadCallback);
    virtual ~WebRTCManager() = default;
    WebRTCManager(const WebRTCManager&) = delete;
    WebRTCManager& operator=(const WebRTCManager&) = delete;

    // Runs `operation` where the manager's connections live and waits for its
    // result at most `timeout`. Failures are logged as "Error in runAsync: ..."
    // and raised to the caller. The base has no loop and runs it in place.
    virtual nlohmann::ordered_json runAsync(const Operation& operation,
                                            std::chrono::milliseconds timeout = RUN_ASYNC_TIMEOUT);

    // Offer object {"type", "sdp", "peerId"} for a new transfer.
    virtual nlohmann::ordered_json createOffer(const std::filesystem::path& filePath,
                                               std::uint64_t fileSize,
                                               const SizeFormatter& getSizeFunc,
                                               const std::optional<std::string>& browserHint);
    // Each answers "OK" or "skip".
    virtual std::string setAnswer(const nlohmann::ordered_json& data);
    virtual std::string addCandidate(const nlohmann::ordered_json& data);
    virtual std::string notifyDownloadComplete(const nlohmann::ordered_json& data);
    // The oldest waiting local candidate of a peer, removed from its queue, or
    // nothing; KeyError "Unknown peer" for an id the manager does not know.
    virtual std::optional<nlohmann::ordered_json> getCandidates(const std::string& peerId);
    // Closes every peer; errors are logged, never raised.
    virtual void closeWebRTC();

    const LoggerCallback& loggerCallback() const { return loggerCallback_; }
    const DownloadCallback& downloadCallback() const { return downloadCallback_; }

  protected:
    // Hooks around one transfer: the start hook may refuse it with a
    // PermissionError; the base post hook counts the download at the server.
    virtual void _handleStartDownloadActions(std::uint64_t size);
    virtual void _handlePostDownloadActions(std::uint64_t size);

    Logger logger_;

  private:
    LoggerCallback loggerCallback_;
    DownloadCallback downloadCallback_;
};

// A manager type: makes the manager of one share. Class hooks take one and
// answer a type derived from it.
using WebRTCManagerClass = std::function<std::unique_ptr<WebRTCManager>(
    WebRTCManager::LoggerCallback, WebRTCManager::DownloadCallback)>;

template <class Manager>
WebRTCManagerClass webRTCManagerClassOf() {
    return [](WebRTCManager::LoggerCallback logger, WebRTCManager::DownloadCallback download) {
        return std::unique_ptr<WebRTCManager>(
            std::make_unique<Manager>(std::move(logger), std::move(download)));
    };
}

}  // namespace pwg
