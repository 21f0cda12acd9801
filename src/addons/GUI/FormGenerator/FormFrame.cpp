/*
 * A wxWidgets window that shows a parser's fields as a form, runs the parsed arguments on a worker
 * thread and displays the run's output. Start collects the widget values, lets the parser check
 * them, then sets the state to Running and calls hooks_.run on worker_. The run's text reaches the
 * window through OutputChannel, which posts each line with CallAfter. The end of the run is posted
 * on the same queue, so onRunEnded comes after every line. RunState decides which controls are
 * enabled, and a close during a run waits for the run to end.
 */
#include "addons/GUI/FormGenerator/FormFrame.hpp"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/clipbrd.h>
#include <wx/combobox.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>

#include "addons/GUI/FormGenerator/WidgetTree.hpp"

namespace pwg::form {

namespace {

wxString wx(const std::string& text) {
    return wxString::FromUTF8(text);
}

std::string utf8(const wxString& text) {
    return std::string(text.utf8_str());
}

wxStaticText* helpText(wxWindow* parent, const std::string& help) {
    auto* text = new wxStaticText(parent, wxID_ANY, wx(help));
    text->SetForegroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT));
    return text;
}

wxStaticText* errorText(wxWindow* parent) {
    auto* text = new wxStaticText(parent, wxID_ANY, wxEmptyString);
    text->SetForegroundColour(*wxRED);
    text->Hide();
    return text;
}

// Reads a widget's value as text: a combo box's text, a choice's selected string, a text entry's
// contents, and a check box as "1" when checked or an empty string when not. Any other kind of
// widget gives an empty string.
std::string widgetValue(const wxWindow* widget) {
    if (const auto* combo = dynamic_cast<const wxComboBox*>(widget)) return utf8(combo->GetValue());
    if (const auto* choice = dynamic_cast<const wxChoice*>(widget))
        return utf8(choice->GetStringSelection());
    if (const auto* entry = dynamic_cast<const wxTextCtrl*>(widget)) return utf8(entry->GetValue());
    if (const auto* box = dynamic_cast<const wxCheckBox*>(widget))
        return box->GetValue() ? "1" : "";
    return {};
}

}  // namespace

// --- OutputChannel ------------------------------------------------------------------------

void OutputChannel::attach(FormFrame* frame) {
    // The lock pairs with the one in send, so a detach cannot overlap a send that is about to post
    // to the frame.
    std::lock_guard lock(mutex_);
    frame_ = frame;
}

void OutputChannel::detach() {
    std::lock_guard lock(mutex_);
    frame_ = nullptr;
}

// May be called from the worker thread. After detach, the text is dropped.
void OutputChannel::send(const std::string& text) {
    std::lock_guard lock(mutex_);
    // Queued events keep their order, and pending ones die with the window.
    if (FormFrame* frame = frame_)
        frame->CallAfter([frame, text] { frame->appendOnWindowThread(text); });
}

// --- FormFrame ----------------------------------------------------------------------------

FormFrame::FormFrame(const BuildSpec& spec, const FormHooks& hooks)
    : wxFrame(nullptr, wxID_ANY, wx(spec.programName), wxDefaultPosition,
              wxSize(spec.width, spec.height)),
      spec_(spec),
      hooks_(hooks),
      quitTimer_(this, wxWindow::NewControlId()),
      treeTimer_(this, wxWindow::NewControlId()),
      output_(std::make_shared<OutputChannel>()) {
    // Each widget gets a name ("window", "form", "value:<field>" and so on) that labels it in the
    // saved widget tree.
    SetName("window");
    buildMenus();

    auto* panel = new wxPanel(this, wxID_ANY);
    panel->SetName("form");
    panel_ = panel;
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    buildHeader(panel, sizer);
    sizer->Add(new wxStaticLine(panel), 0, wxEXPAND);

    auto* body = new wxBoxSizer(wxVERTICAL);
    buildFields(panel, body);
    buildResultRow(panel, body);

    auto* outputLabel = new wxStaticText(panel, wxID_ANY, wx(text(spec_.language, "Output")));
    outputLabel->SetFont(outputLabel->GetFont().Bold());
    body->Add(outputLabel, 0, wxTOP, 8);
    // A read-only, multi-line monospace area. appendOnWindowThread is the only place that adds
    // text to it.
    output_area_ = new wxTextCtrl(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                  wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2);
    output_area_->SetName("output");
    output_area_->SetFont(wxFontInfo(9).Family(wxFONTFAMILY_TELETYPE));
    body->Add(output_area_, 1, wxEXPAND | wxTOP, 4);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    formError_ = errorText(panel);
    formError_->SetName("formError");
    buttons->Add(formError_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
    buttons->AddStretchSpacer(1);
    stop_ = new wxButton(panel, wxID_ANY, wx(text(spec_.language, "Stop")));
    stop_->SetName("stop");
    start_ = new wxButton(panel, wxID_ANY, wx(text(spec_.language, "Start")));
    start_->SetName("start");
    buttons->Add(stop_, 0, wxRIGHT, 8);
    buttons->Add(start_, 0);
    body->Add(buttons, 0, wxEXPAND | wxTOP, 8);

    sizer->Add(body, 1, wxEXPAND | wxALL, 12);
    panel->SetSizer(sizer);

    start_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { onStart(); });
    stop_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { onStop(); });
    Bind(wxEVT_CLOSE_WINDOW, &FormFrame::onClose, this);
    // Size and show changes schedule a new widget tree. Skip lets the default handling, such as
    // layout, still run.
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        scheduleWidgetTree();
        event.Skip();
    });
    Bind(wxEVT_SHOW, [this](wxShowEvent& event) {
        scheduleWidgetTree();
        event.Skip();
    });
    // Both timers send wxEVT_TIMER, so each binding is tied to its own timer's id.
    Bind(
        wxEVT_TIMER, [this](wxTimerEvent&) { writeWidgetTree(); }, treeTimer_.GetId());
    Bind(
        wxEVT_TIMER,
        [this](wxTimerEvent&) {
            // Polled every 250 ms, and only when a quitRequested hook exists. Close goes through
            // onClose, so a running task is asked to stop first.
            if (hooks_.quitRequested && hooks_.quitRequested()) Close();
        },
        quitTimer_.GetId());
    if (hooks_.quitRequested) quitTimer_.Start(250);

    // Attached only once the output area exists, since every posted line writes into it.
    output_->attach(this);
    // Sets the title and the enabled state of the buttons and fields for Idle.
    setState(RunState::Idle);
    updateGroupWidgets();
}

FormFrame::~FormFrame() {
    // onGone receives the status of the last run.
    if (onGone) onGone(lastStatus_);
    output_->detach();
    quitTimer_.Stop();
    treeTimer_.Stop();
    // Waits for a worker that is still running, so the thread never outlives the frame it uses.
    if (worker_.joinable()) worker_.join();
}

void FormFrame::buildMenus() {
    // With no menus the frame gets no menu bar at all.
    if (spec_.menus.empty()) return;
    auto* bar = new wxMenuBar();
    for (const auto& menuSpec : spec_.menus) {
        auto* menu = new wxMenu();
        for (const auto& item : menuSpec.items) {
            wxMenuItem* entry = menu->Append(wxID_ANY, wx(item.title), wx(item.url));
            // The URL is copied into the handler because the spec item is only borrowed inside
            // this loop.
            const std::string url = item.url;
            Bind(
                wxEVT_MENU,
                [this, url](wxCommandEvent&) {
                    if (hooks_.openLink) hooks_.openLink(url);
                },
                entry->GetId());
        }
        bar->Append(menu, wx(menuSpec.title));
    }
    SetMenuBar(bar);
}

void FormFrame::buildHeader(wxWindow* parent, wxSizer* sizer) {
    auto* header = new wxPanel(parent, wxID_ANY);
    header->SetName("header");
    header->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto* texts = new wxBoxSizer(wxVERTICAL);
    auto* name = new wxStaticText(header, wxID_ANY, wx(spec_.programName));
    name->SetFont(name->GetFont().Bold().Scaled(1.4f));
    texts->Add(name, 0, wxBOTTOM, 4);
    // The description line appears only when a parser exists and its description is not empty.
    if (spec_.parser && !spec_.parser->description().empty())
        texts->Add(new wxStaticText(header, wxID_ANY, wx(spec_.parser->description())), 0);
    row->Add(texts, 1, wxALIGN_CENTER_VERTICAL | wxALL, 12);

    const auto iconPath = spec_.imageDir / "program_icon.png";
    wxImage image;
    // The icon is optional: a missing or unreadable file just leaves it out of the header.
    if (wxFileExists(wx(iconPath.string())) &&
        image.LoadFile(wx(iconPath.string()), wxBITMAP_TYPE_PNG)) {
        image.Rescale(48, 48, wxIMAGE_QUALITY_HIGH);
        auto* icon = new wxStaticBitmap(header, wxID_ANY, wxBitmap(image));
        icon->SetName("headerIcon");
        row->Add(icon, 0, wxALIGN_CENTER_VERTICAL | wxALL, 8);
    }
    header->SetSizer(row);
    sizer->Add(header, 0, wxEXPAND);
}

void FormFrame::buildFields(wxWindow* parent, wxSizer* sizer) {
    if (!spec_.parser) return;
    // A group is laid out once, where its first member appears. Its later members are skipped here
    // because addGroup builds all of them.
    std::vector<bool> groupDone(spec_.parser->groups().size(), false);
    const auto& fields = spec_.parser->fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (const auto group = fields[i].group) {
            if (!groupDone[*group]) addGroup(parent, sizer, *group);
            groupDone[*group] = true;
            continue;
        }
        addField(parent, sizer, i, false);
    }
}

void FormFrame::addField(wxWindow* parent, wxSizer* sizer, std::size_t index, bool inGroup) {
    const Field& field = spec_.parser->fields()[index];
    const FieldOptions& options = field.options;
    FieldWidgets& widgets = widgets_[index];
    const std::string name = field.name;

    // Grouped fields are labelled by their radio button, and flags by their check box text, so
    // neither gets a separate label.
    if (!inGroup && options.widget != Widget::Flag) {
        auto* label = new wxStaticText(parent, wxID_ANY, wx(options.label));
        label->SetName("label:" + name);
        label->SetFont(label->GetFont().Bold());
        sizer->Add(label, 0, wxTOP, 6);
    }
    if (!options.help.empty()) {
        auto* help = helpText(parent, options.help);
        help->SetName("help:" + name);
        sizer->Add(help, 0, wxTOP | (inGroup ? wxLEFT : 0), inGroup ? 2 : 2);
    }

    // The parser's initial text for this field, or an empty string when it gives none.
    const std::string initial = [&] {
        const auto values = spec_.parser->initialValues();
        const auto found = values.texts.find(index);
        return found == values.texts.end() ? std::string() : found->second;
    }();

    switch (options.widget) {
        case Widget::FileChooser: {
            auto* row = new wxBoxSizer(wxHORIZONTAL);
            auto* entry = new wxTextCtrl(parent, wxID_ANY, wx(initial));
            entry->SetName("value:" + name);
            entry->SetEditable(!options.readOnly);
            auto* browse = new wxButton(parent, wxID_ANY, wx(text(spec_.language, "Browse")));
            browse->SetName("browse:" + name);
            // A field with moreDest accepts several paths: the dialog allows multiple selection
            // and a Folder button is added.
            const bool several = !options.moreDest.empty();
            browse->Bind(wxEVT_BUTTON, [this, entry, index, several](wxCommandEvent&) {
                wxFileDialog dialog(
                    this, wx(text(spec_.language, "Choose a file")), wxEmptyString, wxEmptyString,
                    "*", wxFD_OPEN | wxFD_FILE_MUST_EXIST | (several ? wxFD_MULTIPLE : 0));
                // The dialog opens at the typed path only when no multiple selection is shown,
                // since that text is a quoted list and not one path.
                if (!entry->GetValue().empty() && widgets_[index].paths.empty())
                    dialog.SetPath(entry->GetValue());
                if (dialog.ShowModal() != wxID_OK) return;
                std::vector<std::string> paths;
                if (several) {
                    wxArrayString chosen;
                    dialog.GetPaths(chosen);
                    for (const auto& path : chosen) paths.push_back(utf8(path));
                } else {
                    paths.push_back(utf8(dialog.GetPath()));
                }
                choosePaths(index, entry, std::move(paths));
            });
            row->Add(entry, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
            row->Add(browse, 0, wxALIGN_CENTER_VERTICAL);
            if (several) {
                auto* folder = new wxButton(parent, wxID_ANY, wx(text(spec_.language, "Folder")));
                folder->SetName("folder:" + name);
                folder->Bind(wxEVT_BUTTON, [this, entry, index](wxCommandEvent&) {
                    wxDirDialog dialog(this, wx(text(spec_.language, "Choose a folder")),
                                       wxEmptyString, wxDD_DEFAULT_STYLE | wxDD_DIR_MUST_EXIST);
                    if (dialog.ShowModal() == wxID_OK)
                        choosePaths(index, entry, {utf8(dialog.GetPath())});
                });
                row->Add(folder, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 6);
                widgets.folder = folder;
            }
            sizer->Add(row, 0, wxEXPAND | wxTOP, 4);
            widgets.value = entry;
            widgets.browse = browse;
            break;
        }
        case Widget::DropDown: {
            // A dropDown hook may build the control; otherwise defaultDropDown builds it.
            wxControl* dropDown =
                hooks_.dropDown ? hooks_.dropDown(parent, field) : defaultDropDown(parent, field);
            dropDown->SetName("value:" + name);
            dropDown->Bind(wxEVT_COMBOBOX, [this](wxCommandEvent& event) {
                scheduleWidgetTree();
                event.Skip();
            });
            sizer->Add(dropDown, 0, wxTOP | (inGroup ? wxLEFT : 0), 4);
            widgets.value = dropDown;
            break;
        }
        case Widget::Text: {
            auto* entry = new wxTextCtrl(parent, wxID_ANY, wx(initial));
            entry->SetName("value:" + name);
            entry->SetEditable(!options.readOnly);
            sizer->Add(entry, 0, wxEXPAND | wxTOP, 4);
            widgets.value = entry;
            break;
        }
        case Widget::Flag:
            // A flag inside a group has no widget of its own. Its radio button is its value, and
            // collectValues reads it through chosen.
            if (!inGroup) {
                auto* box = new wxCheckBox(parent, wxID_ANY, wx(options.label));
                box->SetName("value:" + name);
                box->SetValue(!initial.empty());
                sizer->Add(box, 0, wxTOP, 6);
                widgets.value = box;
            }
            break;
    }
    // Each field gets a hidden error label, which showFieldError fills in and shows.
    widgets.error = errorText(parent);
    widgets.error->SetName("error:" + name);
    sizer->Add(widgets.error, 0, wxTOP, 2);
}

void FormFrame::addGroup(wxWindow* parent, wxSizer* sizer, std::size_t groupIndex) {
    const FieldGroup& group = spec_.parser->groups()[groupIndex];
    auto* box = new wxStaticBoxSizer(wxVERTICAL, parent, wx(group.title));
    wxStaticBox* frame = box->GetStaticBox();
    frame->SetName("group:" + group.title);
    // The parser's initially chosen member for this group, if any.
    const auto initial = spec_.parser->initialValues().chosen[groupIndex];
    bool first = true;
    for (std::size_t member : group.members) {
        const Field& field = spec_.parser->fields()[member];
        auto* radio = new wxRadioButton(frame, wxID_ANY, wx(field.options.label), wxDefaultPosition,
                                        wxDefaultSize, first ? wxRB_GROUP : 0);
        radio->SetName("choice:" + field.name);
        radio->SetValue(initial && *initial == member);
        // Changing the choice enables only the chosen member's widget (see updateGroupWidgets).
        radio->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) {
            updateGroupWidgets();
            scheduleWidgetTree();
        });
        box->Add(radio, 0, wxTOP | wxLEFT | wxRIGHT, 6);
        // The member's own help and widget sit under its choice, indented.
        auto* details = new wxBoxSizer(wxVERTICAL);
        addField(frame, details, member, true);
        box->Add(details, 0, wxEXPAND | wxLEFT, 28);
        widgets_[member].radio = radio;
        first = false;
    }
    box->AddSpacer(6);
    sizer->Add(box, 0, wxEXPAND | wxTOP, 10);
}

void FormFrame::buildResultRow(wxWindow* parent, wxSizer* sizer) {
    // With no result label there is no result row; the result checks elsewhere test result_ for
    // this case.
    if (spec_.resultLabel.empty()) return;
    auto* label = new wxStaticText(parent, wxID_ANY, wx(spec_.resultLabel));
    label->SetName("label:result");
    label->SetFont(label->GetFont().Bold());
    sizer->Add(label, 0, wxTOP, 10);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    result_ = new wxTextCtrl(parent, wxID_ANY, wxEmptyString);
    result_->SetName("result");
    result_->SetEditable(false);
    result_->SetFont(result_->GetFont().Bold().Scaled(1.15f));
    copy_ = new wxButton(parent, wxID_ANY, wx(spec_.copyLabel));
    copy_->SetName("copy");
    copy_->Disable();
    copy_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { onCopy(); });
    row->Add(result_, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
    row->Add(copy_, 0, wxALIGN_CENTER_VERTICAL);
    sizer->Add(row, 0, wxEXPAND | wxTOP, 4);
}

// Several paths show in the entry each in quotes, as file dialogs show them.
std::string FormFrame::pathsText(const std::vector<std::string>& paths) {
    std::string shown;
    // For example, the paths a and b give "a" "b", each in quotes and separated by a space.
    for (const auto& path : paths) shown += (shown.empty() ? "\"" : " \"") + path + "\"";
    return shown;
}

void FormFrame::choosePaths(std::size_t index, wxTextCtrl* entry, std::vector<std::string> paths) {
    if (paths.empty()) return;
    auto& widgets = widgets_[index];
    // A single path replaces any earlier multiple selection, so the entry's text is the value.
    // Several paths are kept in widgets.paths and shown quoted.
    if (paths.size() == 1) {
        widgets.paths.clear();
        entry->SetValue(wx(paths.front()));
    } else {
        entry->SetValue(wx(pathsText(paths)));
        widgets.paths = std::move(paths);
    }
    clearFieldErrors();
    scheduleWidgetTree();
}

FormValues FormFrame::collectValues() const {
    FormValues values;
    for (const auto& [index, widgets] : widgets_) {
        if (!widgets.value) continue;
        values.texts[index] = widgetValue(widgets.value);
        // The entry still shows what was picked: its first path is the value.
        if (widgets.paths.size() > 1 && values.texts[index] == pathsText(widgets.paths)) {
            values.texts[index] = widgets.paths.front();
            values.more[index].assign(widgets.paths.begin() + 1, widgets.paths.end());
        }
    }
    const auto& groups = spec_.parser->groups();
    for (std::size_t g = 0; g < groups.size(); ++g) {
        // Every group gets an entry in chosen, which stays empty when none of its radio buttons is
        // selected.
        values.chosen[g] = std::nullopt;
        for (std::size_t member : groups[g].members) {
            const auto found = widgets_.find(member);
            if (found != widgets_.end() && found->second.radio && found->second.radio->GetValue())
                values.chosen[g] = member;
        }
    }
    return values;
}

void FormFrame::showFieldError(const FormError& error) {
    // An error with no field, or for a field that has no error label, is shown at form level
    // beside the buttons.
    const auto found = error.field() ? widgets_.find(*error.field()) : widgets_.end();
    wxStaticText* target =
        found != widgets_.end() && found->second.error ? found->second.error : formError_;
    target->SetLabel(wx(error.what()));
    target->Show();
    // The layout is redone because the label that was shown or changed alters the size of its row.
    panel_->Layout();
    scheduleWidgetTree();
}

void FormFrame::clearFieldErrors() {
    for (auto& [index, widgets] : widgets_)
        if (widgets.error) widgets.error->Hide();
    formError_->Hide();
    panel_->Layout();
}

void FormFrame::updateGroupWidgets() {
    // Radio buttons are locked during a run. A member's widget is enabled only when the form is
    // editable and that member's radio is the chosen one.
    const bool editable = state_ != RunState::Running && state_ != RunState::Stopping;
    for (auto& [index, widgets] : widgets_) {
        if (!widgets.radio) continue;
        widgets.radio->Enable(editable);
        if (widgets.value) widgets.value->Enable(editable && widgets.radio->GetValue());
    }
}

void FormFrame::setFormEnabled(bool enabled) {
    for (auto& [index, widgets] : widgets_) {
        if (widgets.browse) widgets.browse->Enable(enabled);
        if (widgets.folder) widgets.folder->Enable(enabled);
        // Grouped widgets are left to updateGroupWidgets, which also takes the radio choice into
        // account.
        if (widgets.value && !widgets.radio) widgets.value->Enable(enabled);
    }
    updateGroupWidgets();
}

void FormFrame::setState(RunState state) {
    state_ = state;
    // The title hook sees the state, the arguments of the run and the last status; without it the
    // program name is the title.
    SetTitle(wx(hooks_.title ? hooks_.title(state, runArgs_, lastStatus_) : spec_.programName));
    const bool running = state == RunState::Running || state == RunState::Stopping;
    start_->Enable(!running);
    // Stop is enabled only while Running, so no second stop request is sent while Stopping.
    stop_->Enable(state == RunState::Running);
    setFormEnabled(!running);
    scheduleWidgetTree();
}

void FormFrame::onStart() {
    // Prevents a second run from starting while one is running or stopping.
    if (state_ == RunState::Running || state_ == RunState::Stopping) return;
    clearFieldErrors();
    ParsedArgs args;
    try {
        // The parser throws FormError for invalid values; the error is shown and no run starts.
        args = spec_.parser->parse(collectValues());
    } catch (const FormError& error) {
        showFieldError(error);
        return;
    }
    if (spec_.showPreviewWarning &&
        wxMessageBox(wx(text(spec_.language, "Start now?")), wx(spec_.programName),
                     wxYES_NO | wxICON_QUESTION, this) != wxYES)
        return;
    if (spec_.clearBeforeRun) {
        output_area_->Clear();
        outputLines_ = 0;
    }
    if (result_) {
        result_->Clear();
        copy_->Disable();
    }
    // Each run gets a new result picker from the hook, or an empty one when there is no hook.
    picker_ = hooks_.resultPicker ? hooks_.resultPicker() : ResultPicker{};
    // Kept for the title hook, which is called on every state change.
    runArgs_ = args;
    // The previous worker has already been joined by onRunEnded, or it is joined here. Assigning
    // to a std::thread that is still joinable would end the program.
    if (worker_.joinable()) worker_.join();
    setState(RunState::Running);
    worker_ = std::thread([this, args] {
        // The status stays 1 when the run throws, and is 0 when there is no run hook.
        int status = 1;
        try {
            status = hooks_.run ? hooks_.run(args) : 0;
        } catch (const std::exception& error) {
            // An exception's text goes to the output like any other line of the run.
            output_->send(error.what());
        }
        // After every line the run sent: the same queue keeps the order.
        CallAfter([this, status] { onRunEnded(status); });
    });
}

void FormFrame::onStop() {
    if (state_ != RunState::Running) return;
    if (spec_.showStopWarning &&
        wxMessageBox(wx(text(spec_.language, "Stop the running task?")), wx(spec_.programName),
                     wxYES_NO | wxICON_QUESTION, this) != wxYES)
        return;
    // The state stays Stopping until the run ends and onRunEnded sets Finished.
    setState(RunState::Stopping);
    if (hooks_.stop) hooks_.stop();
}

void FormFrame::onCopy() {
    if (!result_ || result_->GetValue().empty()) return;
    // If the clipboard cannot be opened, nothing is copied and no message is shown.
    if (wxTheClipboard->Open()) {
        wxTheClipboard->SetData(new wxTextDataObject(result_->GetValue()));
        wxTheClipboard->Close();
    }
}

void FormFrame::onClose(wxCloseEvent& event) {
    if (state_ == RunState::Running || state_ == RunState::Stopping) {
        if (state_ == RunState::Running) {
            setState(RunState::Stopping);
            if (hooks_.stop) hooks_.stop();
        }
        // When the close cannot be vetoed, the worker is joined here, so the window waits for the
        // run to stop before it is destroyed.
        if (event.CanVeto()) {
            // The window goes once the run has ended: nothing it started is
            // left behind.
            event.Veto();
            closeAfterRun_ = true;
            return;
        }
        if (worker_.joinable()) worker_.join();
    }
    output_->detach();
    quitTimer_.Stop();
    Destroy();
}

void FormFrame::onRunEnded(int status) {
    // Posting this call is the worker's last step, so the join returns at once.
    if (worker_.joinable()) worker_.join();
    lastStatus_ = status;
    setState(RunState::Finished);
    // A close that was vetoed during the run is completed now.
    if (closeAfterRun_) {
        output_->detach();
        quitTimer_.Stop();
        Destroy();
    }
}

void FormFrame::appendOnWindowThread(const std::string& text) {
    output_area_->AppendText(wx(text + "\n"));
    // Counts the appended newline plus those inside the text. For example, "a\nb" adds two lines.
    outputLines_ += 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    if (outputLines_ > MAX_OUTPUT_LINES) {
        // Drop the oldest fifth at once rather than a line per append.
        const int drop = outputLines_ - MAX_OUTPUT_LINES * 4 / 5;
        // This is the position where line `drop` starts, so removing from 0 up to it deletes the
        // oldest lines. When no position is found, nothing is removed and the count is kept.
        const long end = output_area_->XYToPosition(0, drop);
        if (end > 0) {
            output_area_->Remove(0, end);
            outputLines_ -= drop;
        }
    }
    if (picker_ && result_) {
        std::size_t start = 0;
        // Each line of the text goes to the picker, including an empty piece after a trailing
        // newline. A later match replaces an earlier one in the result.
        while (start <= text.size()) {
            const std::size_t end = std::min(text.find('\n', start), text.size());
            if (auto found = picker_(text.substr(start, end - start))) {
                result_->SetValue(wx(*found));
                copy_->Enable();
            }
            start = end + 1;
        }
    }
    scheduleWidgetTree();
}

void FormFrame::scheduleWidgetTree() {
    // The tree is written 100 ms after the first change. Changes while the timer runs add no extra
    // write.
    if (spec_.widgetTreeFile && !treeTimer_.IsRunning()) treeTimer_.StartOnce(100);
}

void FormFrame::writeWidgetTree() {
    if (spec_.widgetTreeFile) saveWidgetTree(*this, *spec_.widgetTreeFile);
}

}  // namespace pwg::form
