#pragma once
// The generated window: fields laid out from the form definition, the
// result row, the output area, Start and Stop. A run happens on a worker
// thread; its output reaches the area through appendOutput, in order, from
// any thread.
#include <wx/frame.h>
#include <wx/timer.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "addons/GUI/FormGenerator/FormGenerator.hpp"

class wxButton;
class wxRadioButton;
class wxStaticText;
class wxTextCtrl;

namespace pwg::form {

// Output lines handed from any thread to the window while it exists. The
// window detaches itself before it goes, so a late line is dropped instead
// of reaching a destroyed window.
class OutputChannel {
  public:
    void attach(FormFrame* frame);
    void detach();
    void send(const std::string& text);

  private:
    std::mutex mutex_;
    FormFrame* frame_ = nullptr;
};

class FormFrame : public wxFrame {
  public:
    FormFrame(const BuildSpec& spec, const FormHooks& hooks);
    ~FormFrame() override;

    // Thread-safe: the text (one or more lines) goes to the output area after
    // everything sent before it.
    std::shared_ptr<OutputChannel> output() const { return output_; }

    RunState state() const { return state_; }
    int lastStatus() const { return lastStatus_; }
    const BuildSpec& spec() const { return spec_; }

    // Writes the widget tree file soon (changes come in bursts).
    void scheduleWidgetTree();

    // Called with the last run's status when the window goes.
    std::function<void(int status)> onGone;

    // Lines kept in the output area; older ones are dropped beyond this.
    static constexpr int MAX_OUTPUT_LINES = 5000;

  private:
    friend class OutputChannel;

    struct FieldWidgets {
        wxWindow* value = nullptr;       // text entry or drop-down; null for a flag
        wxRadioButton* radio = nullptr;  // set for a group member
        wxStaticText* error = nullptr;
        wxButton* browse = nullptr;
        wxButton* folder = nullptr;  // a file chooser that also picks a folder
        // What Browse or Folder picked, when it was several paths: the
        // entry shows them all, the first is the value.
        std::vector<std::string> paths;
    };

    void buildMenus();
    void buildHeader(wxWindow* parent, wxSizer* sizer);
    void buildFields(wxWindow* parent, wxSizer* sizer);
    void addField(wxWindow* parent, wxSizer* sizer, std::size_t index, bool inGroup);
    void addGroup(wxWindow* parent, wxSizer* sizer, std::size_t group);
    void buildResultRow(wxWindow* parent, wxSizer* sizer);

    FormValues collectValues() const;
    static std::string pathsText(const std::vector<std::string>& paths);
    void choosePaths(std::size_t index, wxTextCtrl* entry, std::vector<std::string> paths);
    void showFieldError(const FormError& error);
    void clearFieldErrors();
    void updateGroupWidgets();
    void setFormEnabled(bool enabled);
    void setState(RunState state);

    void onStart();
    void onStop();
    void onCopy();
    void onClose(wxCloseEvent& event);
    void onRunEnded(int status);
    void appendOnWindowThread(const std::string& text);
    void writeWidgetTree();

    BuildSpec spec_;
    FormHooks hooks_;
    std::map<std::size_t, FieldWidgets> widgets_;
    wxWindow* panel_ = nullptr;
    wxTextCtrl* output_area_ = nullptr;
    wxTextCtrl* result_ = nullptr;
    wxButton* copy_ = nullptr;
    wxButton* start_ = nullptr;
    wxButton* stop_ = nullptr;
    wxStaticText* formError_ = nullptr;
    wxTimer quitTimer_;
    wxTimer treeTimer_;

    std::shared_ptr<OutputChannel> output_;
    ResultPicker picker_;
    RunState state_ = RunState::Idle;
    ParsedArgs runArgs_;
    int lastStatus_ = 0;
    int outputLines_ = 0;
    bool closeAfterRun_ = false;
    std::thread worker_;
};

}  // namespace pwg::form
