// The Upload addon's entry point: the strategy factory the upload share uses.
// Uploads are made for a logged-in account, which only the Features addon
// provides, so the addon refuses to load without it.
#include "addons/Upload/BaseUpload.hpp"
#include "addons/Upload/CreateUploadStrategy.hpp"
#include "bases/Kernel/AddonUnit.hpp"

PWG_ADDON_SETUP {
    unit.require("Features", pwg::upload::UPLOAD_ADDON_REQUIRES_FEATURES);
    unit.provide(pwg::UploadAddonInterface{
        .createUploadStrategy =
            [](const std::string& serialNumber, const std::optional<std::string>& mode) {
                return pwg::upload::createUploadStrategy(serialNumber, mode);
            }});
}
