#pragma once
// How the login reaches the person at the machine: a line typed at the
// terminal, and a page opened in the browser.
#include <optional>
#include <string>

namespace pwg::auth {

// Prints the prompt and reads one line from standard input, without its line
// end. Absent at the end of input. Ctrl+C while waiting throws UserInterrupt.
std::optional<std::string> readLine(const std::string& prompt);

// Opens the URL with the program named by BROWSER (entries separated by ":",
// "%s" standing for the URL, else the URL appended), or on a desktop with
// xdg-open, whose output is dropped. The browser runs on its own;
// RuntimeError when no opener could be started.
void openBrowser(const std::string& url);

}  // namespace pwg::auth
