#pragma once
// The terminal bar that shows counts, totals and rates as size texts, so the
// bar reads like every other size the program prints.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bases/Progress/TerminalBar.hpp"

namespace pwg {

// Bytes to their size text; formatSize unless a caller gives its own.
using SizeFormatter = std::function<std::string(std::int64_t)>;
SizeFormatter defaultSizeFormatter();

class SizeFormattingBar : public TerminalBar {
  public:
    // Unit "B" without the bar's own scaling: the count and the total read
    // sizeFormatter(bytes), the rate sizeFormatter(whole bytes per second)
    // + "/sec", or "0/sec" before anything moved.
    explicit SizeFormattingBar(BarOptions options, SizeFormatter sizeFormatter = {});

    const SizeFormatter& sizeFormatter() const { return sizeFormatter_; }

  private:
    SizeFormatter sizeFormatter_;
};

// A SizeFormattingBar for `total` bytes; further options pass through unchanged.
std::unique_ptr<SizeFormattingBar> createProgressBar(std::int64_t total,
                                                     std::string desc = "Progress",
                                                     SizeFormatter sizeFormatter = {},
                                                     BarOptions options = {});

}  // namespace pwg
