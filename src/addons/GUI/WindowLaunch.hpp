#pragma once
// What the GUI addon hands the window module when it opens the window. Both
// sides are built from the same sources in one build.
#include "addons/GUI/FormGenerator/FormGenerator.hpp"
#include "core/Core.hpp"

namespace pwg::gui {

struct WindowLaunch {
    form::BuildSpec spec;
    ShareFunction share;
};

// The window module's one entry: shows the window, runs shares from it, and
// answers the exit status (1 when no display could be opened).
using OpenWindowFunction = int (*)(const WindowLaunch& launch);

}  // namespace pwg::gui

#define PWG_WINDOW_ENTRY_SYMBOL "pwgOpenWindow"
#define PWG_WINDOW_ENTRY                                                 \
    extern "C" __attribute__((visibility("default"))) int pwgOpenWindow( \
        const pwg::gui::WindowLaunch& launch)
