#pragma once
#include "pwg/BuildSettings.hpp"

namespace pwg {

// The program's public version: version report, log records, the client
// version sent to the service.
inline constexpr const char* PUBLIC_VERSION = "3.6";

// Address of the service's support page (version report, error report).
inline const BuildSetting SUPPORT_URL{"PWG_SUPPORT_URL", PWG_DEFAULT_SUPPORT_URL};

}  // namespace pwg
