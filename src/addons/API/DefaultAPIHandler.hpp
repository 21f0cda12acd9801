#pragma once
// The plain client of the service's REST interface: anonymous calls, the
// login forms (with their CSRF step) and calls that carry their own
// authorization. Every call answers the decoded JSON body.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bases/Http/HttpRequest.hpp"
#include "bases/Http/HttpSession.hpp"
#include "bases/Kernel/Logger.hpp"
#include "bases/Settings/APIHandler.hpp"

namespace pwg {

// One call on its way to `handle`.
struct APICall {
    std::string method{};  // "get", "post" or "put", any letter case
    std::string endpoint{};
    std::optional<std::string> apiNamespace = DEFAULT_NAMESPACE;
    QueryParams params{};
    RequestData data{};
    std::optional<Json> json{};
    RequestOptions options{};
};

class DefaultAPIHandler : public APIHandler {
  public:
    // Without a base URL (or with an empty one) the handler talks to SERVER.
    explicit DefaultAPIHandler(std::optional<std::string> baseUrl = std::nullopt);

    const std::string& baseUrl() const { return baseUrl_; }

    // SERVER, whatever this handler's own base URL is.
    std::string getServerURL() const override;

    Json get(const std::string& endpoint, const QueryParams& params = {},
             const std::optional<std::string>& apiNamespace = DEFAULT_NAMESPACE,
             const RequestOptions& options = {}) override;
    Json post(const std::string& endpoint, const RequestData& data = {}, const Json* json = nullptr,
              const std::optional<std::string>& apiNamespace = DEFAULT_NAMESPACE, bool csrf = false,
              const RequestOptions& options = {}) override;
    Json put(const std::string& endpoint, const RequestData& data = {},
             const std::optional<std::string>& apiNamespace = DEFAULT_NAMESPACE,
             const RequestOptions& options = {}) override;

    // "{baseUrl}/{namespace}/{endpoint}", or the path alone without the base
    // URL; one leading "/" of the endpoint is dropped, an empty or absent
    // namespace leaves its segment out, a query in the endpoint stays.
    std::string buildURL(const std::string& endpoint,
                         const std::optional<std::string>& apiNamespace = DEFAULT_NAMESPACE,
                         bool withBaseURL = true) const;

    // Sends the call (through `session` when given) and decodes the reply:
    // HttpStatusError for a status of 400 or above, JsonDecodeError for a body
    // that is not JSON; transport failures pass unchanged.
    virtual Json handle(const APICall& call, HttpSession* session = nullptr);

  protected:
    const Logger& logger() const { return logger_; }

  private:
    Json postWithCsrf(APICall call);

    std::string baseUrl_;
    Logger logger_;
};

}  // namespace pwg
