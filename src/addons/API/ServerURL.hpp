#pragma once
// The process-wide base URL of the Parcelwing service, from which requests
// and the browser links of the account flows and the window are built.
#include <string>

namespace pwg {

// The base URL for a value of FILESHARE_TEST (null when it is not set):
// exactly "True" selects the local development service, a value holding
// "://" is used as it is, anything else gives the built-in service host.
std::string resolveServerURL(const char* fileshareTest);

// Fixed once, when the addon is loaded.
extern const std::string SERVER;

}  // namespace pwg
