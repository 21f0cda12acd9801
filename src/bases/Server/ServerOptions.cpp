/*
 * Reads the download page's three debugging switches from the environment; each is on only when
 * its variable equals exactly "True", so "true", "1" or an unset variable leave it off.
 */
#include "bases/Server/ServerOptions.hpp"

#include <cstdlib>
#include <string_view>

namespace pwg {

namespace {

bool switchedOn(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::string_view(value) == "True";
}

}  // namespace

PageSwitches PageSwitches::fromEnvironment() {
    return {.debug = switchedOn("JS_DEBUG"),
            .serverDebug = switchedOn("JS_LOG_TO_SERVER_DEBUG"),
            .disableWebRTC = switchedOn("DISABLE_WEBRTC")};
}

}  // namespace pwg
