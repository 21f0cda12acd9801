#include "bases/WebRTC/WebRTCManager.hpp"

#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Output.hpp"

namespace pwg {

WebRTCManager::WebRTCManager(LoggerCallback loggerCallback, DownloadCallback downloadCallback)
    : logger_(getLogger("WebRTC")),
      loggerCallback_(loggerCallback
                          ? std::move(loggerCallback)
                          : LoggerCallback([](const std::string& line) { flushPrint(line); })),
      downloadCallback_(std::move(downloadCallback)) {}

nlohmann::ordered_json WebRTCManager::runAsync(const Operation& operation,
                                               std::chrono::milliseconds /*timeout*/) {
    try {
        return operation();
    } catch (const std::exception& e) {
        logger_.exception("Error in runAsync: " + std::string(e.what()), e);
        throw;
    }
}

nlohmann::ordered_json WebRTCManager::createOffer(
    const std::filesystem::path& /*filePath*/, std::uint64_t /*fileSize*/,
    const SizeFormatter& /*getSizeFunc*/, const std::optional<std::string>& /*browserHint*/) {
    throw RuntimeError("WebRTC is not available");
}

std::string WebRTCManager::setAnswer(const nlohmann::ordered_json& /*data*/) {
    return "skip";
}

std::string WebRTCManager::addCandidate(const nlohmann::ordered_json& /*data*/) {
    return "skip";
}

std::string WebRTCManager::notifyDownloadComplete(const nlohmann::ordered_json& /*data*/) {
    return "skip";
}

std::optional<nlohmann::ordered_json> WebRTCManager::getCandidates(const std::string& /*peerId*/) {
    throw KeyError("Unknown peer");
}

void WebRTCManager::closeWebRTC() {}

void WebRTCManager::_handleStartDownloadActions(std::uint64_t /*size*/) {}

void WebRTCManager::_handlePostDownloadActions(std::uint64_t /*size*/) {
    if (downloadCallback_) downloadCallback_();
}

}  // namespace pwg
