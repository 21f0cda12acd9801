#include "addons/API/CreateAPIHandler.hpp"

#include <cstdint>

#include "addons/API/DefaultAPIHandler.hpp"
#include "addons/API/DeviceAPIHandler.hpp"
#include "addons/auth/CryptoInterface.hpp"
#include "bases/Kernel/Errors.hpp"

namespace pwg {
namespace {

std::string textOption(const EventArgs& options, std::string_view name) {
    if (const auto* text = options.getIf<std::string>(name)) return *text;
    if (const auto* text = options.getIf<const char*>(name); text && *text) return *text;
    return {};
}

std::optional<std::string> baseUrlOption(const EventArgs& options) {
    std::string baseUrl = textOption(options, "baseUrl");
    if (baseUrl.empty()) return std::nullopt;
    return baseUrl;
}

std::shared_ptr<const CryptoInterface> cryptoOption(const EventArgs& options) {
    if (const auto* shared = options.getIf<std::shared_ptr<const CryptoInterface>>("crypto")) {
        return *shared;
    }
    if (const auto* shared = options.getIf<std::shared_ptr<CryptoInterface>>("crypto")) {
        return *shared;
    }
    if (const auto* value = options.getIf<CryptoInterface>("crypto")) {
        return std::make_shared<const CryptoInterface>(*value);
    }
    return nullptr;
}

Json serverTimeOption(const EventArgs& options) {
    if (const auto* json = options.getIf<Json>("serverTime")) return *json;
    if (const auto* value = options.getIf<std::int64_t>("serverTime")) return *value;
    if (const auto* value = options.getIf<int>("serverTime")) return *value;
    if (const auto* value = options.getIf<long long>("serverTime")) return *value;
    if (const auto* value = options.getIf<double>("serverTime")) return *value;
    if (const auto* value = options.getIf<std::string>("serverTime")) return *value;
    return nullptr;
}

}  // namespace

std::shared_ptr<APIHandler> createAPIHandler(const std::string& handlerType,
                                             const EventArgs& options) {
    if (handlerType.empty() || handlerType == "default") {
        return std::make_shared<DefaultAPIHandler>(baseUrlOption(options));
    }
    if (handlerType == "device") {
        return std::make_shared<DeviceAPIHandler>(
            baseUrlOption(options), DeviceCredentials{
                                        .sessionToken = textOption(options, "sessionToken"),
                                        .deviceId = textOption(options, "deviceId"),
                                        .privateKey = textOption(options, "privateKey"),
                                        .crypto = cryptoOption(options),
                                        .serverTime = serverTimeOption(options),
                                    });
    }
    throw KeyError("Unknown API handler type: " + handlerType);
}

}  // namespace pwg
