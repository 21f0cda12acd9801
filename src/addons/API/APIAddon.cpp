// The API addon's entry point: hands the core its service-client factory.
#include "addons/API/CreateAPIHandler.hpp"
#include "addons/API/ServerURL.hpp"
#include "bases/Kernel/AddonUnit.hpp"
#include "bases/Kernel/Logger.hpp"

PWG_ADDON_SETUP {
    pwg::getLogger("API").debug("Service base URL: " + pwg::SERVER);
    unit.provide(pwg::APIAddonInterface{.createAPIHandler = &pwg::createAPIHandler});
}
