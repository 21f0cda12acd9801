#pragma once
// How far one transfer has come: a terminal bar in command-line mode, or a
// plain line through a callback at most about once per interval (the
// window's console, and the fall-back when the bar breaks).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bases/Progress/BarOutput.hpp"
#include "bases/Progress/Clock.hpp"
#include "bases/Progress/SizeFormattingBar.hpp"

namespace pwg {

using LoggerCallback = std::function<void(const std::string&)>;

// The line template of a transfer's bar: the default one, led by the
// transfer's label, with the postfix (the transfer's extra text) right after
// the closing bracket.
inline constexpr const char* PROGRESS_BAR_FORMAT =
    "{desc}: {percentage:3}%|{bar}| {n}/{total} [{elapsed}<{remaining}, {rate}]{postfix}";

// Where the bar draws, which clock is read and the label that leads the bar
// and the log lines; the defaults are standard output, the steady clock and
// "Progress".
struct ProgressEnvironment {
    MonotonicClock clock;
    std::shared_ptr<BarOutput> output;
    std::string label = "Progress";
};

class Progress {
  public:
    // In bar mode the bar is drawn at once. The default callback prints the
    // line with flushPrint; the default formatter is formatSize.
    explicit Progress(std::int64_t totalSize, SizeFormatter sizeFormatter = {},
                      LoggerCallback loggerCallback = {}, double logInterval = 2.0,
                      bool useBar = false, ProgressEnvironment environment = {});
    // Finishes the bar, so it is never left half-drawn.
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Records the absolute count. Bar mode: advances the bar (never back),
    // shows `extraText` after it and finishes it once the total is reached.
    // Log mode: writes a line when forced, when the count is a multiple of
    // 5 MiB (0 included), or when `logInterval` seconds passed since the last.
    void update(std::int64_t bytesTransferred, bool forceLog = false,
                const std::string& extraText = "");
    void setDescription(const std::string& desc);
    void setPostfix(const std::vector<std::pair<std::string, std::string>>& pairs);
    // Above the live bar; otherwise to the callback.
    void write(const std::string& text);

    double getPercentage() const;
    // Bytes per second since the last log line (since the start in bar mode).
    double getSpeed() const;
    double getElapsedTime() const;
    // Infinity when nothing can be estimated yet.
    double getRemainingTime() const;
    std::string getFormattedSpeed() const;
    // Closes the bar where the count stands: a bar shows 100 % only for a
    // transfer that reached its total. Safe to call again.
    void finishBar();
    // Closes the bar where it stands, for a transfer that stopped short;
    // safe to call again.
    void closeBar();

    std::int64_t totalSize() const { return totalSize_; }
    std::int64_t transferred() const { return transferred_; }
    double logInterval() const { return logInterval_; }
    bool useBar() const { return useBar_; }
    const TerminalBar* pbar() const { return pbar_.get(); }
    double startTime() const { return startTime_; }
    double lastProgressTime() const { return lastProgressTime_; }
    std::int64_t lastProgressBytes() const { return lastProgressBytes_; }

  private:
    void createBar(const std::shared_ptr<BarOutput>& output);
    void dropBrokenBar(const std::exception& error);
    void writeLogLine(double now, const std::string& extraText);
    double speedAt(double now) const;
    double percentage() const;

    std::int64_t totalSize_;
    std::string label_;
    SizeFormatter sizeFormatter_;
    LoggerCallback loggerCallback_;
    double logInterval_;
    bool useBar_;
    MonotonicClock clock_;
    std::int64_t transferred_ = 0;
    double startTime_;
    double lastProgressTime_;
    std::int64_t lastProgressBytes_ = 0;
    std::unique_ptr<TerminalBar> pbar_;
};

}  // namespace pwg
