// The GUI addon's entry point. This module does not link the window toolkit:
// it hands over runGUIMain, which loads the window module only when the window
// opens, so the command line starts without the toolkit. The addon loads when
// the window could be shown: the addons it needs, a display and the window
// module are there.
#include <filesystem>

#include "addons/GUI/GUIMain.hpp"
#include "bases/Kernel/AddonUnit.hpp"

PWG_ADDON_SETUP {
    unit.require("API", "GUI requires API addon (addons/API) to function properly");
    unit.require("Upload", "GUI requires Upload addon (addons/Upload) to function properly");
    if (!pwg::gui::displayAvailable())
        throw pwg::ImportError("No display to show the window on (DISPLAY is not set)");
    std::error_code ec;
    const auto module = pwg::gui::windowModulePath();
    if (!std::filesystem::is_regular_file(module, ec))
        throw pwg::ImportError("The window module is missing: " + module.string());
    pwg::gui::fixWindowLanguage();
    unit.provide(pwg::GUIAddonInterface{.runGUIMain = &pwg::gui::runGUIMain});
}
