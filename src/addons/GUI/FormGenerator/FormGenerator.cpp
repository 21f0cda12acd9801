/*
 * Starts the toolkit by hand for one form window and reports how it ended. runForm installs a
 * FormApp as the toolkit's application, opens the display, then calls OnInit, which builds the
 * window through the buildApp hook or defaultBuildApp. The window's onGone callback stores the
 * last run's status in the app, and runForm returns it once the event loop ends. The translation
 * table has no entries, so text answers the English words unchanged.
 */
#include "addons/GUI/FormGenerator/FormGenerator.hpp"

#include <wx/app.h>
#include <wx/combobox.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>

#include <map>

#include "addons/GUI/FormGenerator/FormFrame.hpp"

namespace pwg::form {

namespace {

// Translations of the window's own words, by language; English needs none.
const std::map<std::string, std::map<std::string, std::string>>& translations() {
    static const std::map<std::string, std::map<std::string, std::string>> table;
    return table;
}

class FormApp : public wxApp {
  public:
    FormApp(const BuildSpec& spec, const FormHooks& hooks) : spec_(spec), hooks_(hooks) {}

    // The base OnInit would read the process's command line as the
    // toolkit's own options; the form has none.
    bool OnInit() override {
        wxInitAllImageHandlers();
        const auto [app, frame] =
            hooks_.buildApp ? hooks_.buildApp(spec_, *this) : defaultBuildApp(spec_, hooks_, *this);
        // A null frame fails OnInit, so runForm skips the event loop and answers displayOpened
        // true with status 0.
        if (!frame) return false;
        frame->onGone = [this](int status) { status_ = status; };
        return true;
    }

    int status() const { return status_; }

  private:
    // Held by reference, so the spec and hooks must outlive the app; runForm's arguments do, since
    // the app runs only inside that call.
    const BuildSpec& spec_;
    const FormHooks& hooks_;
    int status_ = 0;
};

}  // namespace

std::string text(const std::string& language, const std::string& english) {
    const auto table = translations().find(language);
    if (table == translations().end()) return english;
    const auto found = table->second.find(english);
    return found == table->second.end() ? english : found->second;
}

FormFrame* createFormFrame(const BuildSpec& spec, const FormHooks& hooks) {
    return new FormFrame(spec, hooks);
}

std::pair<wxApp*, FormFrame*> defaultBuildApp(const BuildSpec& spec, const FormHooks& hooks,
                                              wxApp& app) {
    app.SetAppDisplayName(wxString::FromUTF8(spec.programName));
    FormFrame* frame = createFormFrame(spec, hooks);
    frame->Show();
    frame->Raise();
    return {&app, frame};
}

wxControl* defaultDropDown(wxWindow* parent, const Field& field) {
    wxArrayString choices;
    for (const auto& choice : field.options.choices) choices.Add(wxString::FromUTF8(choice));
    // A field without a default starts with an empty entry.
    const std::string initial = field.options.defaultValue.value_or(std::string());
    return new wxComboBox(parent, wxID_ANY, wxString::FromUTF8(initial), wxDefaultPosition,
                          wxDefaultSize, choices);
}

FormResult runForm(const BuildSpec& spec, const FormHooks& hooks) {
    FormResult result;
    // The toolkit names the application (and its windows' class) after it.
    std::string programName = spec.programName.empty() ? "form" : spec.programName;
    // argv points into programName's buffer, so the string must stay alive and unchanged while the
    // toolkit starts.
    char* argv[] = {programName.data(), nullptr};
    int argc = 1;
    auto* app = new FormApp(spec, hooks);
    wxApp::SetInstance(app);
    {
        // A display that cannot be opened is the caller's to explain, in
        // its own words.
        wxLogNull quiet;
        if (!wxEntryStart(argc, argv)) return result;
    }
    result.displayOpened = true;
    // Runs wxEntryCleanup on every return after a successful wxEntryStart, including when OnInit
    // fails.
    struct Cleanup {
        ~Cleanup() { wxEntryCleanup(); }
    } cleanup;
    if (!wxTheApp->CallOnInit()) return result;
    wxTheApp->OnRun();
    wxTheApp->OnExit();
    result.status = app->status();
    return result;
}

}  // namespace pwg::form
