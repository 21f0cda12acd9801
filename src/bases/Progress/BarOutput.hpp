#pragma once
// Where a terminal progress bar draws.
#include <memory>
#include <optional>
#include <string_view>

#include "bases/Kernel/Errors.hpp"

namespace pwg {

// Drawing failed: the terminal or pipe behind the bar is closed or broken.
class BarError : public ValueError {
  public:
    using ValueError::ValueError;
};

class BarOutput {
  public:
    virtual ~BarOutput() = default;
    // Writes and flushes; throws BarError when the output refuses.
    virtual void write(std::string_view text) = 0;
    // A terminal gets a line redrawn in place; anything else whole lines.
    virtual bool isTerminal() const = 0;
    // The terminal's width in columns, when known.
    virtual std::optional<int> columns() const = 0;
};

// The program's standard output (the stream flushPrint writes to). Its width
// comes from the terminal, or from COLUMNS when that is set.
std::shared_ptr<BarOutput> standardBarOutput();

}  // namespace pwg
