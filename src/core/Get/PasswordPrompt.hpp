#pragma once
// The password of a protected link, asked for and never taken from the
// command line (where other users of the machine could read it): typed at
// the terminal without echo, or, when standard input is no terminal (a
// script), read from its first line.
#include <optional>
#include <string>

namespace pwg::get {

// Nothing when no line came (standard input at its end). Ctrl+C while
// waiting throws UserInterrupt; the terminal's echo is restored either way.
std::optional<std::string> askPassword(const std::string& prompt);

}  // namespace pwg::get
