#pragma once
// The live widgets of a window as data: class, name, label, value, state and
// place on screen of every widget, the menus and the window's state. Written
// as JSON for tests that read the window the way a person sees it, and shown
// as a tree by the widget inspector.
#include <filesystem>

#include <nlohmann/json.hpp>

class wxFrame;
class wxWindow;

namespace pwg::form {

class FormFrame;

nlohmann::ordered_json describeWidget(wxWindow* widget);
nlohmann::ordered_json describeWindow(FormFrame& frame);

// Written whole to a temporary file and renamed over `path`, so a reader
// never sees half a tree.
void saveWidgetTree(FormFrame& frame, const std::filesystem::path& path);

// A small window beside `owner` listing its widget tree; closes with it.
void showWidgetInspector(wxFrame* owner);

}  // namespace pwg::form
