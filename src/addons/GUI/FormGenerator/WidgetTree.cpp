/*
 * Turns a live window into ordered JSON and shows it as a tree. `describeWidget` recurses over a
 * widget's children that are not top-level windows, recording common state for each. For the few
 * control kinds it recognizes it also records the value, choices and read-only state.
 * `describeWindow` adds the frame's title, run state, status and menus. `saveWidgetTree` writes
 * that description to a ".tmp" sibling and renames it over the target, and `showWidgetInspector`
 * rebuilds a tree control from the owner's description whenever Refresh is pressed.
 */
#include "addons/GUI/FormGenerator/WidgetTree.hpp"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/treectrl.h>

#include <fstream>

#include "addons/GUI/FormGenerator/FormFrame.hpp"

namespace pwg::form {

namespace {

using Json = nlohmann::ordered_json;

// Every string stored in the JSON goes through this, so the dump is UTF-8 whatever the toolkit's
// string encoding.
std::string utf8(const wxString& text) {
    return std::string(text.utf8_str());
}

// The return after the switch covers a value outside the enum's named states.
const char* stateName(RunState state) {
    switch (state) {
        case RunState::Idle:
            return "idle";
        case RunState::Running:
            return "running";
        case RunState::Stopping:
            return "stopping";
        case RunState::Finished:
            return "finished";
    }
    return "idle";
}

// Choices are listed in the control's own order, so an index here matches "selection".
Json choicesOf(const wxItemContainerImmutable& items) {
    Json choices = Json::array();
    for (unsigned i = 0; i < items.GetCount(); ++i) choices.push_back(utf8(items.GetString(i)));
    return choices;
}

// Each tree line reads as class "name", plus the label when non-empty. A value is added only when
// it is a string, cut to 80 characters, so radio-button and checkbox booleans are not shown.
void addTreeItems(wxTreeCtrl& tree, wxTreeItemId parent, const Json& widget) {
    std::string text =
        widget["class"].get<std::string>() + " \"" + widget["name"].get<std::string>() + "\"";
    if (widget.contains("label") && !widget["label"].get<std::string>().empty())
        text += " label=" + widget["label"].get<std::string>();
    if (widget.contains("value") && widget["value"].is_string())
        text += " value=" + widget["value"].get<std::string>().substr(0, 80);
    const auto item = tree.AppendItem(parent, wxString::FromUTF8(text));
    for (const auto& child : widget["children"]) addTreeItems(tree, item, child);
}

}  // namespace

Json describeWidget(wxWindow* widget) {
    Json node;
    node["class"] = utf8(widget->GetClassInfo()->GetClassName());
    node["name"] = utf8(widget->GetName());
    node["label"] = utf8(widget->GetLabel());
    node["shown"] = widget->IsShownOnScreen();
    node["enabled"] = widget->IsEnabled();
    const wxRect rect = widget->GetScreenRect();
    // Stored as [x, y, width, height] in screen coordinates.
    node["rect"] = {rect.x, rect.y, rect.width, rect.height};
    // Only the first matching cast applies, so a combo box is described by its text value and
    // read-only style before the wxChoice branch is tried.
    if (auto* combo = dynamic_cast<wxComboBox*>(widget)) {
        node["value"] = utf8(combo->GetValue());
        node["choices"] = choicesOf(*combo);
        // The toolkit reports wxNOT_FOUND (-1) here when nothing is selected.
        node["selection"] = combo->GetSelection();
        node["readOnly"] = combo->HasFlag(wxCB_READONLY);
    } else if (auto* choice = dynamic_cast<wxChoice*>(widget)) {
        node["value"] = utf8(choice->GetStringSelection());
        node["choices"] = choicesOf(*choice);
        node["selection"] = choice->GetSelection();
        // A wxChoice cannot be typed into, so it is always recorded as read-only.
        node["readOnly"] = true;
    } else if (auto* entry = dynamic_cast<wxTextCtrl*>(widget)) {
        node["value"] = utf8(entry->GetValue());
        node["readOnly"] = !entry->IsEditable();
    } else if (auto* radio = dynamic_cast<wxRadioButton*>(widget)) {
        // Radio buttons and checkboxes store a boolean, not text.
        node["value"] = radio->GetValue();
    } else if (auto* box = dynamic_cast<wxCheckBox*>(widget)) {
        node["value"] = box->GetValue();
    }
    Json children = Json::array();
    for (wxWindow* child : widget->GetChildren()) {
        // Dialogs and other top-level windows are not part of this window.
        if (child->IsTopLevel()) continue;
        children.push_back(describeWidget(child));
    }
    node["children"] = std::move(children);
    return node;
}

Json describeWindow(FormFrame& frame) {
    Json window;
    window["title"] = utf8(frame.GetTitle());
    window["state"] = stateName(frame.state());
    window["status"] = frame.lastStatus();
    Json menus = Json::array();
    // "menuBar" appears only when the frame has a menu bar; "menus" is always written, possibly as
    // an empty array.
    if (wxMenuBar* bar = frame.GetMenuBar()) {
        const wxRect rect = bar->GetScreenRect();
        window["menuBar"] = {rect.x, rect.y, rect.width, rect.height};
        for (std::size_t i = 0; i < bar->GetMenuCount(); ++i) {
            Json menu;
            menu["title"] = utf8(bar->GetMenuLabelText(i));
            Json items = Json::array();
            for (wxMenuItem* item : bar->GetMenu(i)->GetMenuItems())
                items.push_back(
                    {{"title", utf8(item->GetItemLabelText())}, {"help", utf8(item->GetHelp())}});
            menu["items"] = std::move(items);
            menus.push_back(std::move(menu));
        }
    }
    window["menus"] = std::move(menus);
    // The widget tree starts at the frame itself, so its own class, title and rectangle form the
    // root node.
    window["widgets"] = describeWidget(&frame);
    return window;
}

void saveWidgetTree(FormFrame& frame, const std::filesystem::path& path) {
    // The temporary file sits in the same directory as `path`, so the rename replaces the target
    // in place.
    const auto temporary = std::filesystem::path(path.string() + ".tmp");
    {
        std::ofstream out(temporary, std::ios::trunc);
        // On an open or write failure nothing is reported, and whatever file was already at `path`
        // stays as it was.
        if (!out) return;
        // Indented one space per level, so the file can be read line by line.
        out << describeWindow(frame).dump(1);
        if (!out) return;
    }
    std::error_code ec;
    // The error_code overload keeps a failed rename from throwing; the failure is ignored.
    std::filesystem::rename(temporary, path, ec);
}

void showWidgetInspector(wxFrame* owner) {
    // The inspector is a child of `owner` that floats above it.
    auto* inspector = new wxFrame(owner, wxID_ANY, "Widgets", wxDefaultPosition, wxSize(520, 600),
                                  wxDEFAULT_FRAME_STYLE | wxFRAME_FLOAT_ON_PARENT);
    inspector->SetName("widgetInspector");
    auto* tree = new wxTreeCtrl(inspector, wxID_ANY);
    auto* refresh = new wxButton(inspector, wxID_ANY, "Refresh");
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(tree, 1, wxEXPAND);
    sizer->Add(refresh, 0, wxALL, 4);
    inspector->SetSizer(sizer);
    // The tree is a snapshot: each fill clears it and describes the owner afresh, which is all
    // Refresh does.
    auto fill = [tree, owner] {
        tree->DeleteAllItems();
        const auto root = tree->AddRoot(owner->GetTitle());
        addTreeItems(*tree, root, describeWidget(owner));
        tree->ExpandAll();
    };
    refresh->Bind(wxEVT_BUTTON, [fill](wxCommandEvent&) { fill(); });
    fill();
    inspector->Show();
}

}  // namespace pwg::form
