#include "bases/Progress/TerminalBar.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "bases/Kernel/Output.hpp"
#include "bases/Progress/detail/LiveBars.hpp"

namespace pwg {

namespace {

constexpr int DEFAULT_WIDTH = 100;
constexpr double TERMINAL_INTERVAL = 0.1;
// A pipe or a log file gets a line at most this often, so that a long
// transfer leaves a readable trail instead of thousands of lines.
constexpr double NON_TERMINAL_INTERVAL = 5.0;

// Partial blocks from empty to full, eighths in between.
const std::vector<std::string> BLOCKS = {" ", "▏", "▎", "▍", "▌", "▋", "▊", "▉", "█"};
const std::vector<std::string> ASCII_BLOCKS = {" ", "1", "2", "3", "4", "5",
                                               "6", "7", "8", "9", "#"};

std::string printf1(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// "1.23k", "12.3k", "123k": three significant figures with an SI prefix.
std::string siText(double number) {
    for (const char* prefix : {"", "k", "M", "G", "T", "P", "E", "Z"}) {
        if (std::fabs(number) < 999.5) {
            if (std::fabs(number) < 99.95) {
                if (std::fabs(number) < 9.995) return printf1("%1.2f", number) + prefix;
                return printf1("%2.1f", number) + prefix;
            }
            return printf1("%3.0f", number) + prefix;
        }
        number /= 1000;
    }
    return printf1("%3.1f", number) + "Y";
}

std::size_t displayWidth(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::string truncateToWidth(const std::string& text, std::size_t width) {
    std::size_t columns = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (columns == width) return text.substr(0, i);
            ++columns;
        }
    }
    return text;
}

std::string rightAligned(const std::string& text, std::size_t width) {
    const std::size_t current = displayWidth(text);
    return current >= width ? text : std::string(width - current, ' ') + text;
}

// Fills the template's fields through `lookup`; a field it does not know stays as
// written, which leaves "{bar}" for last: its width depends on all the rest.
template <class Lookup>
std::string fillTemplate(const std::string& format, Lookup lookup) {
    std::string out;
    std::size_t i = 0;
    while (i < format.size()) {
        const std::size_t open = format.find('{', i);
        if (open == std::string::npos) break;
        const std::size_t close = format.find('}', open);
        if (close == std::string::npos) break;
        out.append(format, i, open - i);
        std::string name = format.substr(open + 1, close - open - 1);
        std::size_t width = 0;
        if (const auto colon = name.find(':'); colon != std::string::npos) {
            width = static_cast<std::size_t>(std::atoi(name.c_str() + colon + 1));
            name.resize(colon);
        }
        if (const auto value = lookup(name)) {
            out += rightAligned(*value, width);
        } else {
            out.append(format, open, close - open + 1);
        }
        i = close + 1;
    }
    out.append(format, i, std::string::npos);
    return out;
}

std::string barText(double fraction, std::size_t width, bool ascii) {
    const auto& blocks = ascii ? ASCII_BLOCKS : BLOCKS;
    const std::size_t levels = blocks.size() - 1;
    const double filled = std::clamp(fraction, 0.0, 1.0) * static_cast<double>(width);
    const auto full = static_cast<std::size_t>(filled);
    std::string text;
    for (std::size_t i = 0; i < full; ++i) text += blocks.back();
    if (full < width) {
        const auto partial =
            static_cast<std::size_t>((filled - static_cast<double>(full)) * levels);
        text += blocks[std::min(partial, levels - 1)];
        text.append(width - full - 1, ' ');
    }
    return text;
}

}  // namespace

std::string formatInterval(std::optional<double> seconds) {
    if (!seconds || !std::isfinite(*seconds)) return "?";
    const auto total = static_cast<long long>(std::max(0.0, *seconds));
    const long long hours = total / 3600;
    const long long minutes = total / 60 % 60;
    const long long secs = total % 60;
    char buffer[48];
    if (hours > 0) {
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", hours, minutes, secs);
    } else {
        std::snprintf(buffer, sizeof buffer, "%02lld:%02lld", minutes, secs);
    }
    return buffer;
}

TerminalBar::TerminalBar(BarOptions options) : options_(std::move(options)) {
    if (!options_.output) options_.output = standardBarOutput();
    if (!options_.clock) options_.clock = steadySeconds;
    if (!options_.barFormat) options_.barFormat = DEFAULT_BAR_FORMAT;
    if (!options_.countText) {
        options_.countText = [scale = options_.unitScale, unit = options_.unit](std::int64_t n) {
            return scale ? siText(static_cast<double>(n)) + unit : std::to_string(n);
        };
    }
    if (!options_.rateText) {
        options_.rateText = [scale = options_.unitScale,
                             unit = options_.unit](std::optional<double> rate) {
            if (!rate) return "?" + unit + "/s";
            return (scale ? siText(*rate) : printf1("%.2f", *rate)) + unit + "/s";
        };
    }
    onTerminal_ = options_.output->isTerminal();
    if (!options_.minInterval) {
        options_.minInterval = onTerminal_ ? TERMINAL_INTERVAL : NON_TERMINAL_INTERVAL;
    }
    startTime_ = options_.clock();

    std::lock_guard lock(outputMutex());
    if (onTerminal_) detail::addLiveBar(this);
    try {
        draw(false);
    } catch (...) {
        closed_ = true;
        release();
        throw;
    }
}

TerminalBar::~TerminalBar() {
    try {
        close();
    } catch (const std::exception&) {
        // A bar that cannot draw its last line is still released by close().
    }
}

std::optional<double> TerminalBar::rate(double now) const {
    const double elapsed = now - startTime_;
    if (elapsed <= 0 || n_ <= 0) return std::nullopt;
    return static_cast<double>(n_) / elapsed;
}

std::string TerminalBar::renderLine() const {
    const double now = options_.clock();
    const auto& total = options_.total;
    const bool knownTotal = total && *total > 0;
    const double fraction =
        knownTotal ? static_cast<double>(n_) / static_cast<double>(*total) : 0.0;
    const auto currentRate = rate(now);
    std::optional<double> remaining;
    if (knownTotal && currentRate && *currentRate > 0) {
        remaining = std::max<double>(0, static_cast<double>(*total - n_)) / *currentRate;
    }

    const std::string withoutBar = fillTemplate(
        *options_.barFormat, [&](const std::string& name) -> std::optional<std::string> {
            if (name == "desc") return options_.desc;
            // Rounded down: 99.6 % is not done, and must not read 100 %.
            if (name == "percentage") return printf1("%.0f", std::floor(fraction * 100));
            if (name == "n") return options_.countText(n_);
            if (name == "total") return total ? options_.countText(*total) : "?";
            if (name == "elapsed") return formatInterval(now - startTime_);
            if (name == "remaining") return formatInterval(remaining);
            if (name == "rate") return options_.rateText(currentRate);
            if (name == "postfix") return postfix_;
            if (name == "unit") return options_.unit;
            return std::nullopt;
        });

    std::size_t width = static_cast<std::size_t>(options_.ncols.value_or(DEFAULT_WIDTH));
    if (const auto columns = options_.output->columns()) {
        width = std::min(width, static_cast<std::size_t>(*columns));
    }
    const std::string marker = "{bar}";
    const auto at = withoutBar.find(marker);
    if (at == std::string::npos) return truncateToWidth(withoutBar, width);
    const std::size_t others = displayWidth(withoutBar) - marker.size();
    const std::size_t barWidth = width > others ? width - others : 0;
    std::string line = withoutBar;
    line.replace(at, marker.size(), barText(fraction, barWidth, options_.ascii));
    return truncateToWidth(line, width);
}

void TerminalBar::draw(bool final) {
    std::lock_guard lock(outputMutex());
    const std::string line = renderLine();
    if (onTerminal_) {
        // Each live bar keeps its own line of the block at the terminal's bottom.
        lastLine_ = line;
        if (final)
            detail::retireLiveBar(this, options_.leave ? std::optional(line) : std::nullopt);
        else
            detail::drawLiveBars(this);
    } else {
        if (!final || (options_.leave && line != lastLine_)) options_.output->write(line + "\n");
        lastLine_ = line;
    }
    lastDrawTime_ = options_.clock();
}

void TerminalBar::release() {
    std::lock_guard lock(outputMutex());
    if (onTerminal_) detail::removeLiveBar(this);
}

void TerminalBar::redrawIfDue(bool requested) {
    if (closed_) return;
    // A requested redraw is immediate on a terminal; on a pipe every line
    // stays, so even those wait for the interval.
    if ((requested && onTerminal_) || options_.clock() - lastDrawTime_ >= *options_.minInterval) {
        draw(false);
    }
}

void TerminalBar::update(std::int64_t increment) {
    if (closed_) return;
    n_ += increment;
    redrawIfDue(false);
}

void TerminalBar::setDescription(std::string desc, bool refresh) {
    options_.desc = std::move(desc);
    if (refresh) redrawIfDue(true);
}

void TerminalBar::setPostfixText(std::string postfix, bool refresh) {
    postfix_ = std::move(postfix);
    if (refresh) redrawIfDue(true);
}

void TerminalBar::setPostfix(const std::vector<std::pair<std::string, std::string>>& pairs,
                             bool refresh) {
    std::string text;
    for (const auto& [name, value] : pairs) {
        if (!text.empty()) text += ", ";
        text += name + "=" + value;
    }
    setPostfixText(std::move(text), refresh);
}

void TerminalBar::write(const std::string& text) {
    std::lock_guard lock(outputMutex());
    if (closed_ || !onTerminal_) {
        options_.output->write(text + "\n");
        return;
    }
    lastLine_ = renderLine();
    detail::writeAboveLiveBars(this, text);
}

void TerminalBar::refresh() {
    redrawIfDue(true);
}

void TerminalBar::close() {
    if (closed_) return;
    closed_ = true;
    try {
        draw(true);
    } catch (...) {
        release();
        throw;
    }
    release();
}

}  // namespace pwg
