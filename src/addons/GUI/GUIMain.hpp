#pragma once
// Window mode: the form the window shows, its menus from the account, the
// file it may start with, and runGUIMain, which opens the window module (the
// part that links the window toolkit) only when the window is wanted.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "addons/GUI/FormGenerator/FormGenerator.hpp"
#include "addons/GUI/FormGenerator/FormParser.hpp"
#include "bases/Settings/FeatureManager.hpp"
#include "core/Core.hpp"

namespace pwg::gui {

inline constexpr const char* PROGRAM_NAME = "Parcelwing";
inline constexpr int WINDOW_WIDTH = 610;
inline constexpr int WINDOW_HEIGHT = 630;
inline constexpr const char* P2P_CHOICE =
    "Directly share file (P2P, need to keep running for the others download)";
inline constexpr const char* UPLOAD_CHOICE = "Upload file to Parcelwing server to share it";
// The line after which the share prints its link.
inline constexpr const char* LINK_ANNOUNCEMENT =
    "Please share the link below with the person you'd like to share the file with.";
// The file of the window module, beside the GUI addon's own.
inline constexpr const char* WINDOW_MODULE = "GUIWindow.so";

int runGUIMain(ShareFunction processFileSharing);

// Fixes the window's language (the system's, as detectOSLanguage reads it).
void fixWindowLanguage();

// Declares the window's form; `defaultFile` (may be empty) pre-fills the file.
void configureGUIParser(form::FormParser& parser, const std::string& defaultFile);

// The menus for the account of the feature manager.
std::vector<form::MenuSpec> createMENU();
// The same for a given account and service base address.
std::vector<form::MenuSpec> menusFor(const User& user, const std::string& server);

// On macOS a program started from the Finder gets a short PATH: "/usr/bin"
// and "/usr/local/bin" are appended when the text does not hold them.
std::string withMacSearchDirs(const std::string& path, char separator = ':');

// The executable: EXE_PATH when set and not empty, else the running one.
std::filesystem::path executablePath();

// A packaged program placed beside exactly one file starts with that file:
// the only entry of the executable's directory other than the executable,
// when it is not a directory. The path is taken in the executable's
// directory, which is right however the program was started.
std::optional<std::filesystem::path> defaultFileBeside(const std::filesystem::path& executable);

// The share's link in its printed output: the first address after the
// announcement line. One per run.
class LinkPicker {
  public:
    std::optional<std::string> operator()(const std::string& line);

  private:
    bool announced_ = false;
};

// The window title for the state of the share it runs.
std::string windowTitle(form::RunState state, bool upload, int status);

// Is there a display to open the window on? (DISPLAY or WAYLAND_DISPLAY.)
bool displayAvailable();

// The window module's path, beside the module this code is in.
std::filesystem::path windowModulePath();

}  // namespace pwg::gui
