#pragma once
// A one-line progress bar for the terminal. On a terminal the line is
// redrawn in place (at most every 0.1 s) and lines printed with flushPrint
// while it is live appear above it; on anything else (a pipe, a log file)
// whole lines are written, sparingly, and the final line once.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bases/Progress/BarOutput.hpp"
#include "bases/Progress/Clock.hpp"

namespace pwg {

// The line template fields: {desc}, {percentage}, {bar}, {n}, {total},
// {elapsed}, {remaining}, {rate}, {postfix}, {unit}; "{name:W}" right-aligns
// the field in W columns.
inline constexpr const char* DEFAULT_BAR_FORMAT =
    "Progress: {percentage:3}%|{bar}| {n}/{total} [{elapsed}<{remaining}, {rate}]";

struct BarOptions {
    std::optional<std::int64_t> total;  // none: unknown
    std::string desc;
    std::optional<int> ncols;  // line width; always clamped to the terminal's
    bool ascii = false;        // '#' instead of block characters
    bool leave = true;         // keep the finished line on screen
    std::string unit = "it";
    bool unitScale = false;  // counts and rates with SI prefixes ("1.23kB")
    std::optional<std::string> barFormat;
    std::optional<double> minInterval;  // seconds between redraws
    // The texts of the count, the total and the rate (bytes per second, none
    // before the first measurement); the defaults follow `unit`/`unitScale`.
    std::function<std::string(std::int64_t)> countText;
    std::function<std::string(std::optional<double>)> rateText;
    std::shared_ptr<BarOutput> output;  // default: standard output
    MonotonicClock clock;               // default: steady clock
};

class TerminalBar {
  public:
    // Draws the first line; throws BarError when the output refuses it.
    explicit TerminalBar(BarOptions options);
    virtual ~TerminalBar();
    TerminalBar(const TerminalBar&) = delete;
    TerminalBar& operator=(const TerminalBar&) = delete;

    // Advances the count; redraws when the last drawing is old enough.
    void update(std::int64_t increment = 1);
    void setDescription(std::string desc, bool refresh = true);
    void setPostfixText(std::string postfix, bool refresh = true);
    // "name=value, name=value".
    void setPostfix(const std::vector<std::pair<std::string, std::string>>& pairs,
                    bool refresh = true);
    // A line above the bar; the bar is drawn again below it.
    void write(const std::string& text);
    // Redraws now on a terminal; elsewhere when the interval has passed.
    void refresh();
    // Draws the final line (kept when `leave`) and releases the terminal line.
    // Safe to call again.
    void close();

    std::int64_t n() const { return n_; }
    const std::optional<std::int64_t>& total() const { return options_.total; }
    const std::string& desc() const { return options_.desc; }
    const std::string& postfix() const { return postfix_; }
    bool closed() const { return closed_; }
    const BarOptions& options() const { return options_; }
    BarOutput& output() const { return *options_.output; }
    // The line as it would be drawn now.
    std::string renderLine() const;
    // The line last drawn on the terminal.
    const std::string& lastLine() const { return lastLine_; }

  private:
    void draw(bool final);
    void redrawIfDue(bool requested);
    void release();
    std::optional<double> rate(double now) const;

    BarOptions options_;
    std::int64_t n_ = 0;
    std::string postfix_;
    double startTime_ = 0;
    double lastDrawTime_ = 0;
    std::string lastLine_;
    bool closed_ = false;
    bool onTerminal_ = false;
};

// "05:07", "1:02:03"; "?" for an unknown or endless time.
std::string formatInterval(std::optional<double> seconds);

}  // namespace pwg
