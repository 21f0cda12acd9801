#pragma once
// A window built from a form definition (FormParser): the fields, a Start and
// a Stop control, and an output area. Start hands the chosen values, parsed,
// to the run hook on a worker thread, so the window stays live while the run
// prints; Stop asks the run to end. Everything specific to one program comes
// in through BuildSpec and FormHooks.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "addons/GUI/FormGenerator/FormParser.hpp"

class wxApp;
class wxControl;
class wxWindow;

namespace pwg::form {

class FormFrame;

struct MenuItemSpec {
    std::string title;
    std::string url;  // opened with the openLink hook
};

struct MenuSpec {
    std::string title;
    std::vector<MenuItemSpec> items;
};

enum class RunState { Idle, Running, Stopping, Finished };

struct BuildSpec {
    std::string programName;
    int width = 610;
    int height = 630;
    std::string language = "english";
    // Folder of the window's images; its "program_icon.png" is the icon.
    std::filesystem::path imageDir;
    std::vector<MenuSpec> menus;
    bool showPreviewWarning = false;  // confirm before each run
    bool showStopWarning = false;     // confirm before stopping a run
    bool clearBeforeRun = true;       // empty the output area at each start
    // A value picked out of the output (see FormHooks::resultPicker), shown
    // above the output with a button that copies it. Empty label: no such row.
    std::string resultLabel;
    std::string copyLabel;
    // When set, the window writes its widget tree as JSON to this file after
    // every change it shows (for tests and for checking the layout).
    std::optional<std::filesystem::path> widgetTreeFile;
    const FormParser* parser = nullptr;
};

// Answers the result found in one output line, if any; one per run.
using ResultPicker = std::function<std::optional<std::string>(const std::string& line)>;

struct FormHooks {
    // One run with the parsed values, on a worker thread; answers its status.
    std::function<int(const ParsedArgs&)> run;
    // Asks the running run to end; called on the window's thread.
    std::function<void()> stop;
    std::function<void(const std::string& url)> openLink;
    std::function<ResultPicker()> resultPicker;
    // The window title for a state (the status is that of the finished run).
    std::function<std::string(RunState, const ParsedArgs&, int status)> title;
    // Polled; true closes the window (stopping a run first).
    std::function<bool()> quitRequested;
    // Builds the widget of a drop-down field; empty: defaultDropDown.
    std::function<wxControl*(wxWindow* parent, const Field& field)> dropDown;
    // Builds and shows the window; empty: defaultBuildApp.
    std::function<std::pair<wxApp*, FormFrame*>(const BuildSpec&, wxApp&)> buildApp;
};

// The outcome of runForm.
struct FormResult {
    bool displayOpened = false;
    int status = 0;  // of the last run; 0 when nothing ran
};

// Starts the toolkit, builds the window with hooks.buildApp and runs until it
// is closed. When no display can be opened, answers displayOpened false
// without having shown anything.
FormResult runForm(const BuildSpec& spec, const FormHooks& hooks);

// The generator's own steps, for a buildApp hook to call or replace.
FormFrame* createFormFrame(const BuildSpec& spec, const FormHooks& hooks);
std::pair<wxApp*, FormFrame*> defaultBuildApp(const BuildSpec& spec, const FormHooks& hooks,
                                              wxApp& app);
wxControl* defaultDropDown(wxWindow* parent, const Field& field);

// The window's own words ("Start", "Stop", ...) in the configured language;
// English when it has none for that language.
std::string text(const std::string& language, const std::string& english);

}  // namespace pwg::form
