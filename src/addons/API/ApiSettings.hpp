#pragma once
// Built-in values of the API addon that a packager or a self-hosted service
// may change; each is overridable at run time through the environment
// variable it names (see pwg::BuildSetting).
#include "pwg/BuildSettings.hpp"

#ifndef PWG_DEFAULT_SERVICE_HOST
#define PWG_DEFAULT_SERVICE_HOST "https://parcelwing.app"
#endif

namespace pwg {

// The service's base URL when FILESHARE_TEST names none: scheme and host, no
// trailing slash. A value without a scheme is taken as a host name over HTTPS.
inline const BuildSetting SERVICE_HOST{"PWG_SERVICE_HOST", PWG_DEFAULT_SERVICE_HOST};

// Seconds a service call may spend connecting or waiting for data when its
// caller gives no time-out of its own.
inline constexpr double DEFAULT_REQUEST_TIMEOUT = 30.0;

}  // namespace pwg
