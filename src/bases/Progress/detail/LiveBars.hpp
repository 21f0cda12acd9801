#pragma once
// The bars live on the terminal as one block of lines at its bottom, one
// line per bar in the order they started, seen by flushPrint as one live
// line: a line printed while bars are live goes above the block. All calls
// are made with outputMutex() held.
#include <optional>
#include <string>

namespace pwg {
class TerminalBar;
}

namespace pwg::detail {

void addLiveBar(TerminalBar* bar);
// Takes the bar out of the block (nothing is printed for it).
void removeLiveBar(TerminalBar* bar);
// Draws the block again with the bar's current line.
void drawLiveBars(TerminalBar* bar);
// The bar leaves the block; its final line, when given, stays above it.
void retireLiveBar(TerminalBar* bar, const std::optional<std::string>& finalLine);
// A line above the block.
void writeAboveLiveBars(TerminalBar* bar, const std::string& text);

}  // namespace pwg::detail
