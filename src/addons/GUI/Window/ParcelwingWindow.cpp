/*
 * Holds the toolkit side of the window, built into the module that PWG_WINDOW_ENTRY opens with a
 * WindowLaunch. The entry wires FormHooks that run the share, stop it, open links, pick the link
 * from the output, title the window and build the app. It publishes those hooks through
 * `activeHooks` for `buildApp`, runs the form, then clears the output sink and reports a display
 * that never opened. `showErrorDialog` can show an error even when no application object exists
 * yet.
 */
#include "addons/GUI/Window/ParcelwingWindow.hpp"

#include <wx/app.h>
#include <wx/combobox.h>
#include <wx/icon.h>
#include <wx/init.h>
#include <wx/msgdlg.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "addons/GUI/FormGenerator/FormFrame.hpp"
#include "addons/GUI/FormGenerator/WidgetTree.hpp"
#include "addons/GUI/GUIMain.hpp"
#include "addons/GUI/WindowLaunch.hpp"
#include "addons/auth/detail/UserAgent.hpp"
#include "bases/Kernel/Interrupt.hpp"
#include "bases/Kernel/Logger.hpp"
#include "bases/Kernel/Output.hpp"

namespace pwg::gui {

namespace {

// The hooks of the window being opened; buildApp hands them to the frame.
const form::FormHooks* activeHooks = nullptr;

// Only the exact, case-sensitive text "True" turns debugging on.
bool guiDebug() {
    const char* value = std::getenv("GUI_DEBUG");
    return value && std::strcmp(value, "True") == 0;
}

std::string displayName() {
    // DISPLAY is preferred over WAYLAND_DISPLAY; the result is empty when neither is set.
    if (const char* display = std::getenv("DISPLAY"); display && *display) return display;
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland) return wayland;
    return "";
}

}  // namespace

std::pair<wxApp*, form::FormFrame*> buildApp(const form::BuildSpec& buildSpec, wxApp& app) {
    try {
        app.SetAppDisplayName(wxString::FromUTF8(buildSpec.programName));
        // The window's own words come from form::text for buildSpec.language.
        form::FormFrame* frame = form::createFormFrame(buildSpec, *activeHooks);
        const auto iconPath = buildSpec.imageDir / "program_icon.png";
        // A missing icon file or one that fails to load leaves the default icon.
        if (wxFileExists(wxString::FromUTF8(iconPath.string()))) {
            wxIcon icon(wxString::FromUTF8(iconPath.string()), wxBITMAP_TYPE_PNG);
            if (icon.IsOk()) frame->SetIcon(icon);
        }
        // Everything the share prints goes to the output area, in order.
        setOutputSink(
            [channel = frame->output()](const std::string& line) { channel->send(line); });
        if (guiDebug()) form::showWidgetInspector(frame);
        frame->Raise();
        frame->Show();
        return {&app, frame};
    } catch (const std::exception& error) {
        // If building fails, the error is shown in a dialog and a null frame is returned.
        showErrorDialog(error.what());
        return {&app, nullptr};
    }
}

wxControl* getReadOnlyWidget(wxWindow* parent, const form::Field& field) {
    // With no choices the default drop-down is used; otherwise a read-only combo box starts on the
    // first choice, and indexing choices[0] relies on that list being non-empty.
    if (field.options.choices.empty()) return form::defaultDropDown(parent, field);
    wxArrayString choices;
    for (const auto& choice : field.options.choices) choices.Add(wxString::FromUTF8(choice));
    auto* dropDown = new wxComboBox(parent, wxID_ANY, choices[0], wxDefaultPosition, wxDefaultSize,
                                    choices, wxCB_READONLY);
    dropDown->SetSelection(0);
    return dropDown;
}

void showErrorDialog(const std::string& message) {
    bool started = false;
    // With no application object, a temporary one is started with a one-entry argv; if the toolkit
    // cannot start, the message goes to standard error instead.
    if (!wxTheApp) {
        static char programName[] = "pwg";
        char* argv[] = {programName, nullptr};
        int argc = 1;
        wxApp::SetInstance(new wxApp());
        if (!wxEntryStart(argc, argv)) {
            flushPrintError(message);
            return;
        }
        started = true;
    }
    wxMessageDialog(nullptr, wxString::FromUTF8(message), "Error", wxOK | wxICON_ERROR).ShowModal();
    // The toolkit is cleaned up only if this call started it.
    if (started) wxEntryCleanup();
}

}  // namespace pwg::gui

PWG_WINDOW_ENTRY {
    using namespace pwg;
    const Logger logger = getLogger("GUI");
    // Stop asks the share to end as Ctrl+C does; a Ctrl+C at the terminal the
    // window was started from closes the window.
    std::atomic<bool> stoppedByUser{false};
    std::atomic<bool> interruptedOutside{false};

    form::FormHooks hooks;
    hooks.run = [&](const ParsedArgs& args) {
        interrupt::InterruptibleWorker worker;
        const int status = runWithTopLevelHandler(logger, [&] { return launch.share(args); });
        // An interrupt that Stop did not ask for came from outside the window, such as Ctrl+C at
        // the terminal; recording it lets `quitRequested` close the window.
        if (interrupt::requested() && !stoppedByUser.load()) interruptedOutside = true;
        // The interrupt and the Stop flag are cleared after every run, so the next run starts
        // fresh.
        interrupt::clear();
        stoppedByUser = false;
        return status;
    };
    hooks.stop = [&] {
        stoppedByUser = true;
        interrupt::request();
    };
    hooks.quitRequested = [&] {
        // The window quits on an outside interrupt that was recorded after a run, or on one that
        // is pending right now.
        return interruptedOutside.load() || (interrupt::requested() && !stoppedByUser.load());
    };
    hooks.openLink = [&](const std::string& url) {
        try {
            auth::openBrowser(url);
        } catch (const std::exception& error) {
            logger.warning(std::string("Cannot open the browser: ") + error.what());
            // The failure is both logged and shown, since the person clicked a link and expects
            // something to happen.
            wxMessageBox(
                wxString::FromUTF8("Cannot open the browser for " + url + ": " + error.what()),
                "Error", wxOK | wxICON_ERROR);
        }
    };
    hooks.resultPicker = [] { return form::ResultPicker(gui::LinkPicker{}); };
    hooks.title = [](form::RunState state, const ParsedArgs& args, int status) {
        return gui::windowTitle(state, args.has("upload"), status);
    };
    hooks.dropDown = &gui::getReadOnlyWidget;
    hooks.buildApp = &gui::buildApp;
    gui::activeHooks = &hooks;

    form::FormResult result;
    try {
        result = form::runForm(launch.spec, hooks);
    } catch (const std::exception& error) {
        // The sink is reset first, so nothing printed later targets the window's output channel.
        setOutputSink({});
        logger.error(std::string("The window failed: ") + error.what());
        gui::showErrorDialog(error.what());
        return 1;
    }
    setOutputSink({});
    gui::activeHooks = nullptr;
    if (!result.displayOpened) {
        // A display that never opened is explained by naming the display, or by saying that none
        // is set.
        const std::string display = gui::displayName();
        flushPrintError("Cannot open the window: the display " +
                        (display.empty() ? std::string("is not set")
                                         : "\"" + display + "\" cannot be reached") +
                        ". Use pwg --cli to share from the command line.");
        return 1;
    }
    return result.status;
}
