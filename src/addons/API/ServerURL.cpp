#include "addons/API/ServerURL.hpp"

#include <cstdlib>
#include <string_view>

#include "addons/API/ApiSettings.hpp"

namespace pwg {

std::string resolveServerURL(const char* fileshareTest) {
    const std::string_view value = fileshareTest ? fileshareTest : "";
    // Only this exact spelling: "true" or "1" leave the program on the real service.
    if (value == "True") return "http://127.0.0.1:8000";
    if (value.find("://") != std::string_view::npos) return std::string(value);
    std::string host = SERVICE_HOST.value();
    if (host.find("://") == std::string::npos) host = "https://" + host;
    while (!host.empty() && host.back() == '/') host.pop_back();
    return host;
}

const std::string SERVER = resolveServerURL(std::getenv("FILESHARE_TEST"));

}  // namespace pwg
