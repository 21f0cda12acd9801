#include "bases/Progress/SizeFormattingBar.hpp"

#include <cmath>

#include "bases/Utils/FormatSize.hpp"

namespace pwg {

namespace {

BarOptions withSizeTexts(BarOptions options, const SizeFormatter& formatter) {
    options.unit = std::string(1, 'B');
    options.unitScale = false;
    options.countText = formatter;
    options.rateText = [formatter](std::optional<double> rate) -> std::string {
        if (!rate || !(*rate > 0)) return "0/sec";
        return formatter(static_cast<std::int64_t>(std::floor(*rate))) + "/sec";
    };
    return options;
}

}  // namespace

SizeFormatter defaultSizeFormatter() {
    return [](std::int64_t bytes) { return formatSize(bytes); };
}

SizeFormattingBar::SizeFormattingBar(BarOptions options, SizeFormatter sizeFormatter)
    : TerminalBar(withSizeTexts(std::move(options),
                                sizeFormatter ? sizeFormatter : defaultSizeFormatter())),
      sizeFormatter_(sizeFormatter ? std::move(sizeFormatter) : defaultSizeFormatter()) {}

std::unique_ptr<SizeFormattingBar> createProgressBar(std::int64_t total, std::string desc,
                                                     SizeFormatter sizeFormatter,
                                                     BarOptions options) {
    options.total = total;
    options.desc = std::move(desc);
    return std::make_unique<SizeFormattingBar>(std::move(options), std::move(sizeFormatter));
}

}  // namespace pwg
