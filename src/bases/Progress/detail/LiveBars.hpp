#pragma once
// The bars live on the terminal, seen by flushPrint as one live line: a line
// printed while bars are live is put above the bar drawn last. All calls are
// made with outputMutex() held.
namespace pwg {
class TerminalBar;
}

namespace pwg::detail {

void addLiveBar(TerminalBar* bar);
// Removes the bar; when others stay live, the latest of them is drawn again.
void removeLiveBar(TerminalBar* bar);
// The bar whose line is on the terminal now.
void setShownBar(TerminalBar* bar);

}  // namespace pwg::detail
