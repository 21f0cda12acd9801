#pragma once
// Parcelwing's steps of the generated window: building and showing it, the
// read-only retention drop-down, and the error dialog for failures before the
// form opens. This unit links the window toolkit; the GUI addon loads it only
// when the window opens.
#include <string>
#include <utility>

#include "addons/GUI/FormGenerator/FormGenerator.hpp"

class wxApp;
class wxControl;
class wxWindow;

namespace pwg::gui {

// Sets the display name, the window's texts and icon, creates the window
// from the form, shows the widget inspector when GUI_DEBUG is "True", then
// raises and shows the window.
std::pair<wxApp*, form::FormFrame*> buildApp(const form::BuildSpec& buildSpec, wxApp& app);

// A drop-down with choices is read-only with its first choice selected; one
// without choices is the generator's ordinary drop-down.
wxControl* getReadOnlyWidget(wxWindow* parent, const form::Field& field);

// A modal message box with the message, the caption "Error", an OK button and
// the error icon; returns when it is closed. Starts the toolkit for it when
// the window has not.
void showErrorDialog(const std::string& message);

}  // namespace pwg::gui
