#pragma once
// The API addon's factory, registered as "createAPIHandler": the only way the
// rest of the program gets a service client (through
// SettingsGetter::getAPIHandler).
#include <memory>
#include <string>

#include "bases/Kernel/EventArgs.hpp"
#include "bases/Settings/APIHandler.hpp"

namespace pwg {

// "default" (also an empty type) builds a DefaultAPIHandler, "device" a
// DeviceAPIHandler; any other type is a KeyError. Options by name:
// "baseUrl" (std::string) for both; for "device" also "sessionToken",
// "deviceId", "privateKey" (std::string), "crypto" (CryptoInterface, by value
// or as std::shared_ptr<CryptoInterface> / std::shared_ptr<const
// CryptoInterface>) and "serverTime" (Json, an integer type, double or
// std::string). Options of another type count as absent.
std::shared_ptr<APIHandler> createAPIHandler(const std::string& handlerType,
                                             const EventArgs& options);

}  // namespace pwg
