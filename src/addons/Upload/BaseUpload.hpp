#pragma once
// What both upload strategies share: the announcement (tell), the conclusion
// (end), the readiness poll, the retry rule for service calls, the context
// token the service threads through an upload, and the publication of the
// service's link.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bases/Http/HttpRequest.hpp"
#include "bases/Kernel/Logger.hpp"
#include "bases/Settings/APIError.hpp"
#include "bases/Settings/APIHandler.hpp"
#include "core/UploadStrategy.hpp"

namespace pwg::upload {

using Json = nlohmann::ordered_json;

inline constexpr double DEFAULT_SERVER_READY_WAIT = 3;
inline constexpr int DEFAULT_SERVER_READY_RETRIES = 10;
inline constexpr double DEFAULT_COMMIT_TIMEOUT = 60;
inline constexpr int DEFAULT_API_RETRIES = 3;
inline constexpr double DEFAULT_API_RETRY_DELAY = 1;
inline constexpr double DEFAULT_API_RETRY_BACKOFF = 2;

inline constexpr const char* UPLOAD_ADDON_REQUIRES_FEATURES =
    "Upload addon requires Features addon (addons/Features) to function properly";

// The clients a strategy talks through and how it waits; the defaults come
// from the settings (plain client) and the feature manager (signed client).
struct UploadServices {
    std::shared_ptr<APIHandler> apiHandler;
    std::shared_ptr<APIHandler> deviceAPIHandler;
    // Waits that many seconds; on the main thread Ctrl+C ends the wait.
    std::function<void(double seconds)> sleep;
    // Sends a request to a URL the service named (chunks, commit).
    std::function<HttpResponse(const HttpRequest&)> send;
};

// The clients of the logged-in device. Throws the feature manager's error
// when nobody is logged in or the device is refused.
UploadServices defaultUploadServices();

class BaseUpload : public UploadStrategy {
  public:
    BaseUpload(std::string serialNumber, UploadServices services);

    bool requireServer() const override { return false; }
    Json tell(const std::string& uid, const std::string& filePath, const std::string& t,
              const std::optional<std::string>& link) override;
    Json end(const std::string& uid, std::uint64_t fileSize, const std::string& filename,
             const std::string& t, const Json& extra = Json::object());
    void publish(const UploadResult& result) override;
    std::unique_ptr<UploadStrategy> createFallbackStrategy() override { return nullptr; }

    // Answers the call's reply; retries failures at the HTTP level with
    // back-off and turns every other failure into a reply with success false.
    Json _retryApiCall(const std::function<Json()>& call, int maxRetries = DEFAULT_API_RETRIES,
                       double initialDelay = DEFAULT_API_RETRY_DELAY,
                       double backoffFactor = DEFAULT_API_RETRY_BACKOFF);
    bool _waitForServerReady(const std::string& uid, const std::string& fileName,
                             std::uint64_t fileSize, int maxRetries = DEFAULT_SERVER_READY_RETRIES,
                             double waitSecs = DEFAULT_SERVER_READY_WAIT);
    // Keeps the reply's context token; safe from any thread.
    void _handleResponse(const Json& reply);
    void _addContextToData(QueryParams& fields) const;
    void _addContextToHeaders(HttpFields& headers) const;

    const std::string& serialNumber() const { return serialNumber_; }
    std::optional<std::string> serverContext() const;
    void setServerContext(std::optional<std::string> context);

  protected:
    // "push" or "pull", sent as the announcement's and the conclusion's mode.
    virtual std::string mode() const = 0;
    // Extra announcement work of a strategy, once the reply is in.
    virtual void afterTell(const Json& reply, std::uint64_t fileSize) {}

    const UploadServices& services() const { return services_; }
    const Logger& logger() const { return logger_; }

  private:
    std::string serialNumber_;
    UploadServices services_;
    mutable std::mutex contextMutex_;
    std::optional<std::string> serverContext_;
    std::optional<std::string> retention_;  // the last announced retention name
    Logger logger_;
};

// A text member of a JSON reply; numbers are given as their decimal text.
std::optional<std::string> textOf(const Json& reply, const char* name);
// True when the reply is an object whose `name` member is true.
bool isTrue(const Json& reply, const char* name);

}  // namespace pwg::upload
