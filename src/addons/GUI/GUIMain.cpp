/*
 * Holds the window mode's logic that does not need the window toolkit: the form declaration, the
 * account's menus, environment helpers and `runGUIMain`. `runGUIMain` reads settings and menus and
 * adjusts PATH on macOS. It then loads the window module found beside this one. After that it
 * fills a WindowLaunch with the form, menus and share function and hands it to the module's entry,
 * whose return becomes the exit status. If the module cannot be loaded, it prints a notice and
 * returns 1 before any form is built.
 */
#include "addons/GUI/GUIMain.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <system_error>

#include "addons/GUI/WindowLaunch.hpp"
#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Logger.hpp"
#include "bases/Kernel/ModuleLoader.hpp"
#include "bases/Kernel/Output.hpp"
#include "bases/Kernel/Version.hpp"
#include "bases/Settings/Constants.hpp"
#include "bases/Settings/SettingsGetter.hpp"
#include "bases/Utils/Application.hpp"

namespace fs = std::filesystem;

namespace pwg::gui {

namespace {

constexpr const char* GUI_NOT_AVAILABLE =
    "GUI support not available. Install required dependencies or use CLI mode.";

// The server and path are joined with nothing between them, so each path here starts with '/'.
form::MenuItemSpec link(const std::string& title, const std::string& server,
                        const std::string& path) {
    return {title, server + path};
}

// A null pointer and an empty string both count as unset.
bool nonEmpty(const char* value) {
    return value && *value;
}

// The window's language, fixed once when the addon is loaded.
const std::string& windowLanguage() {
    // This function-local static is detected on its first call and keeps that value for the rest
    // of the process.
    static const std::string language = detectOSLanguage();
    return language;
}

}  // namespace

void configureGUIParser(form::FormParser& parser, const std::string& defaultFile) {
    form::FieldOptions file{.dest = "file",
                            .label = "File",
                            .help = "Choose a file you want to share",
                            .widget = form::Widget::FileChooser,
                            .readOnly = true,
                            .required = true,
                            .moreDest = "moreFiles"};
    // With no default file, the field starts empty, and because it is required, `parse` rejects
    // the form until a file is picked.
    if (!defaultFile.empty()) file.defaultValue = defaultFile;
    parser.addArgument("file", std::move(file));

    // A required group always has one mode chosen; `initialValues` picks its first member, the
    // no-upload flag.
    const std::size_t mode = parser.addMutuallyExclusiveGroup("Upload mode", true);
    parser.addGroupArgument(
        mode, "--no-upload",
        {.dest = "noUpload", .label = P2P_CHOICE, .widget = form::Widget::Flag});
    std::vector<std::string> retentions;
    // Retention names are listed in RETENTION_TIMES' iteration order, and the first one becomes
    // the drop-down's starting value.
    for (const auto& [name, duration] : RETENTION_TIMES) retentions.push_back(name);
    parser.addGroupArgument(mode, "-t",
                            {.dest = "upload",
                             .label = UPLOAD_CHOICE,
                             .help = "Share duration after upload",
                             .widget = form::Widget::DropDown,
                             .choices = std::move(retentions)});
}

std::vector<form::MenuSpec> menusFor(const User& user, const std::string& server) {
    const auto privacy = link("Privacy", server, "/static/Privacy.html");
    const auto terms = link("Terms Of Usage", server, "/static/TermsOfUsage.html");
    const auto settings = link("User Settings", server, "/user/settings");
    std::vector<form::MenuSpec> menus;
    // A missing or empty email means nobody is logged in.
    if (!nonEmpty(user.email ? user.email->c_str() : nullptr)) {
        // Nobody is logged in: the service's pages, without an account's own.
        menus.push_back({"Not registered", {privacy, terms}});
    } else if (!user.name || user.name->empty() || *user.name == *user.email) {
        menus.push_back({"Registered with " + *user.email, {privacy, terms, settings}});
    } else {
        // A distinct name splits the account across two menus, with settings under the email menu.
        menus.push_back({"Registered by " + *user.name, {privacy, terms}});
        menus.push_back({"with " + *user.email, {settings}});
    }
    // The version menu with the tutorial link is always last.
    menus.push_back({std::string("v") + PUBLIC_VERSION, {link("Tutorial", server, "/tutorial")}});
    return menus;
}

std::vector<form::MenuSpec> createMENU() {
    auto& settings = SettingsGetter::getInstance();
    const std::string server = settings.getAPIHandler("default")->getServerURL();
    return menusFor(settings.getFeatureManager().user(), server);
}

std::string withMacSearchDirs(const std::string& path, char separator) {
    std::string result = path;
    // For example "/opt/bin" becomes "/opt/bin:/usr/bin:/usr/local/bin", while "" becomes
    // "/usr/bin:/usr/local/bin".
    for (const char* directory : {"/usr/bin", "/usr/local/bin"}) {
        // A plain search in the text, as the rule has always been. An empty
        // PATH gets no leading separator: an empty entry would mean the
        // current folder.
        if (result.find(directory) != std::string::npos) continue;
        if (!result.empty()) result += separator;
        result += directory;
    }
    return result;
}

fs::path executablePath() {
    // A non-empty EXE_PATH wins over the real executable.
    if (const char* exe = std::getenv("EXE_PATH"); nonEmpty(exe)) return fs::path(exe);
    std::error_code ec;
    // On failure, for example where /proc/self/exe does not exist, an empty path is returned.
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self;
}

std::optional<fs::path> defaultFileBeside(const fs::path& executable) {
    const fs::path directory = executable.parent_path();
    std::error_code ec;
    // A bare file name has an empty parent, so the current directory is listed instead.
    fs::directory_iterator entries(directory.empty() ? fs::path(".") : directory, ec);
    if (ec) return std::nullopt;
    std::optional<fs::directory_entry> only;
    for (const auto& entry : entries) {
        // The executable is skipped by file name alone.
        if (entry.path().filename() == executable.filename()) continue;
        // A second candidate means the directory does not hold exactly one other entry, so there
        // is no default.
        if (only) return std::nullopt;
        only = entry;
    }
    // If checking for a directory fails, the entry is treated as not a directory and its path is
    // returned.
    if (!only || only->is_directory(ec)) return std::nullopt;
    return only->path();
}

std::optional<std::string> LinkPicker::operator()(const std::string& line) {
    // The announcement line arms the picker and yields nothing itself.
    if (line == LINK_ANNOUNCEMENT) {
        announced_ = true;
        return std::nullopt;
    }
    // While armed, empty lines are passed over; the first non-empty line disarms the picker
    // whether or not it is a link.
    if (!announced_ || line.empty()) return std::nullopt;
    announced_ = false;
    // `rfind` with position 0 tests for a prefix, so only http and https addresses count.
    if (line.rfind("https://", 0) == 0 || line.rfind("http://", 0) == 0) return line;
    return std::nullopt;
}

// For example, Finished with status 2 gives PROGRAM_NAME followed by " - Failed"; Running with
// upload set gives " - Uploading".
std::string windowTitle(form::RunState state, bool upload, int status) {
    const std::string name = PROGRAM_NAME;
    switch (state) {
        case form::RunState::Idle:
            return name;
        case form::RunState::Running:
            return name + (upload ? " - Uploading" : " - Sharing");
        case form::RunState::Stopping:
            return name + " - Stopping";
        case form::RunState::Finished:
            return name + (status == 0 ? " - Done" : " - Failed");
    }
    return name;
}

bool displayAvailable() {
#if defined(__linux__) || defined(__FreeBSD__)
    // On Linux and FreeBSD either variable counts as a display; other platforms are assumed to
    // have one.
    return nonEmpty(std::getenv("DISPLAY")) || nonEmpty(std::getenv("WAYLAND_DISPLAY"));
#else
    return true;
#endif
}

fs::path windowModulePath() {
    Dl_info info{};
    // dladdr on one of this module's own functions gives the file this code was loaded from.
    // Without it, the bare module name is handed to the loader.
    if (dladdr(reinterpret_cast<void*>(&windowModulePath), &info) == 0 || !info.dli_fname)
        return fs::path(WINDOW_MODULE);
    return fs::path(info.dli_fname).parent_path() / WINDOW_MODULE;
}

int runGUIMain(ShareFunction processFileSharing) {
    const Logger logger = getLogger("GUI");
    auto& settings = SettingsGetter::getInstance();
    const fs::path executable = executablePath();
    // The menus are built before the toolkit is loaded, from settings alone.
    std::vector<form::MenuSpec> menus = createMENU();

    if (settings.isDarwin()) {
        const char* path = std::getenv("PATH");
        ::setenv("PATH", withMacSearchDirs(path ? path : "", ':').c_str(), 1);
    }

    // The toolkit is loaded only now, with the window: the command line never
    // pays for it, and a machine without it still runs the command line.
    OpenWindowFunction open = nullptr;
    try {
        // Only ImportError is turned into the "not available" message; any other exception from
        // loading propagates.
        open = LoadedModule::open(windowModulePath())
                   .entry<OpenWindowFunction>(PWG_WINDOW_ENTRY_SYMBOL);
    } catch (const ImportError& e) {
        logger.warning(std::string("Cannot load the window module: ") + e.what());
        flushPrint(GUI_NOT_AVAILABLE);
        return 1;
    }

    form::FormParser parser(CLI_DESCRIPTION);
    std::string defaultFile;
    // A default file is looked for only when running as a packaged executable.
    if (settings.isRunOnExecutable()) {
        if (auto file = defaultFileBeside(executable)) defaultFile = file->string();
    }
    configureGUIParser(parser, defaultFile);
    // The packages of this program show no start-up splash screen, so there
    // is none to close here.

    WindowLaunch launch;
    launch.spec.programName = PROGRAM_NAME;
    launch.spec.width = WINDOW_WIDTH;
    launch.spec.height = WINDOW_HEIGHT;
    launch.spec.language = windowLanguage();
    launch.spec.imageDir = settings.staticRoot();
    launch.spec.menus = std::move(menus);
    launch.spec.showPreviewWarning = false;
    launch.spec.showStopWarning = false;
    launch.spec.clearBeforeRun = true;
    launch.spec.resultLabel = "Link";
    launch.spec.copyLabel = "Copy link";
    // The widget tree file is written only when PWG_GUI_WIDGET_TREE is non-empty.
    if (const char* tree = std::getenv("PWG_GUI_WIDGET_TREE"); nonEmpty(tree))
        launch.spec.widgetTreeFile = fs::path(tree);
    // `parser` is a local, so this pointer is valid only during `open`, which runs the whole
    // window before returning.
    launch.spec.parser = &parser;
    launch.share = std::move(processFileSharing);
    // The module stays loaded: the toolkit's exit handlers live in it.
    return open(launch);
}

// Called when the addon is loaded, so the language is fixed from then on.
void fixWindowLanguage() {
    // Calling the accessor fixes its static now, at addon load, rather than when the window first
    // asks.
    windowLanguage();
}

}  // namespace pwg::gui
