#pragma once
// Copying the share's link to the system clipboard.
#include <string>

namespace pwg {

// Hands `text` to the platform's clipboard tool (wl-copy on Wayland, xclip
// or else xsel on X11 and, when wl-copy is missing or fails, on Wayland with
// DISPLAY set; pbcopy on macOS) and prints "The link has been copied
// to the clipboard.". Without a clipboard, or when the tool fails, the failure
// is only logged ("Clipboard error: ..."); nothing is printed and nothing is
// thrown. An empty text does nothing.
void copy2Clipboard(const std::string& text);

}  // namespace pwg
