#pragma once
// The service API client as the core sees it. The API addon supplies the real
// handlers; without it, DummyAPIHandler answers every call with success=false.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace pwg {

using Json = nlohmann::ordered_json;

inline constexpr const char* DEFAULT_NAMESPACE = "api";

// Options passed to the HTTP client: `timeout` in seconds (absent: wait as
// long as the connection lasts) and extra headers (the caller's win);
// `totalTimeout` bounds the whole exchange, and `cancel`, set from another
// thread, ends it early (both optional).
struct RequestOptions {
    std::optional<double> timeout;
    std::map<std::string, std::string> headers;
    std::optional<double> totalTimeout{};
    const std::atomic<bool>* cancel = nullptr;
};

// A request body: nothing, form fields, or text sent unchanged.
using RequestData = std::variant<std::monostate, std::map<std::string, std::string>, std::string>;
using QueryParams = std::map<std::string, std::string>;

class APIHandler {
public:
    virtual ~APIHandler() = default;

    virtual std::string getServerURL() const = 0;
    virtual Json get(const std::string& endpoint, const QueryParams& params = {},
                     const std::optional<std::string>& apiNamespace = DEFAULT_NAMESPACE,
                     const RequestOptions& options = {}) = 0;
    virtual Json post(const std::string& endpoint, const RequestData& data = {},
                      const Json* json = nullptr,
                      const std::optional<std::string>& apiNamespace = DEFAULT_NAMESPACE,
                      bool csrf = false, const RequestOptions& options = {}) = 0;
    virtual Json put(const std::string& endpoint, const RequestData& data = {},
                     const std::optional<std::string>& apiNamespace = DEFAULT_NAMESPACE,
                     const RequestOptions& options = {}) = 0;
};

struct APIHandlerOptions;  // bases/Settings/APIHandlerOptions.hpp

// The API addon's client factory: builds a handler of a type ("default",
// "device") from its options.
using APIHandlerFactory = std::function<std::shared_ptr<APIHandler>(
    const std::string& apiType, const APIHandlerOptions& options)>;

// What the API addon hands the program. VERSION changes with the struct.
struct APIAddonInterface {
    static constexpr std::uint32_t VERSION = 1;
    APIHandlerFactory createAPIHandler;
};

class DummyAPIHandler : public APIHandler {
public:
    std::string getServerURL() const override;
    Json get(const std::string& endpoint, const QueryParams& params,
             const std::optional<std::string>& apiNamespace, const RequestOptions& options) override;
    Json post(const std::string& endpoint, const RequestData& data, const Json* json,
              const std::optional<std::string>& apiNamespace, bool csrf,
              const RequestOptions& options) override;
    Json put(const std::string& endpoint, const RequestData& data,
             const std::optional<std::string>& apiNamespace, const RequestOptions& options) override;
};

}  // namespace pwg
