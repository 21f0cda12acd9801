#pragma once
// The API addon's client factory: the only way the rest of the program gets
// a service client (the root hands it to whoever needs one).
#include <memory>
#include <string>

#include "bases/Settings/APIHandler.hpp"
#include "bases/Settings/APIHandlerOptions.hpp"

namespace pwg {

// "default" (also an empty type) builds a DefaultAPIHandler on `baseUrl`,
// "device" a DeviceAPIHandler signing with the rest of the options; any
// other type is a KeyError.
std::shared_ptr<APIHandler> createAPIHandler(const std::string& handlerType,
                                             const APIHandlerOptions& options);

}  // namespace pwg
