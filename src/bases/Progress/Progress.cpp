#include "bases/Progress/Progress.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "bases/Kernel/Output.hpp"
#include "bases/Utils/FormatSize.hpp"

namespace pwg {

namespace {

// Counts landing on a multiple of this always get a line, so a slow clock
// still shows steady progress on large transfers.
constexpr std::int64_t LOG_STEP = 5 * ONE_MB;
constexpr int BAR_WIDTH = 100;

}  // namespace

Progress::Progress(std::int64_t totalSize, SizeFormatter sizeFormatter,
                   LoggerCallback loggerCallback, double logInterval, bool useBar,
                   ProgressEnvironment environment)
    : totalSize_(totalSize),
      label_(std::move(environment.label)),
      sizeFormatter_(sizeFormatter ? std::move(sizeFormatter) : defaultSizeFormatter()),
      loggerCallback_(loggerCallback ? std::move(loggerCallback)
                                     : [](const std::string& line) { flushPrint(line); }),
      logInterval_(logInterval),
      useBar_(useBar),
      clock_(environment.clock ? std::move(environment.clock) : steadySeconds),
      startTime_(clock_()),
      lastProgressTime_(startTime_) {
    if (useBar_) createBar(environment.output);
}

Progress::~Progress() {
    finishBar();
}

void Progress::createBar(const std::shared_ptr<BarOutput>& output) {
    try {
        try {
            BarOptions options;
            options.barFormat = PROGRESS_BAR_FORMAT;
            options.ncols = BAR_WIDTH;
            options.ascii = false;
            options.leave = true;
            options.output = output;
            options.clock = clock_;
            pbar_ = createProgressBar(totalSize_, label_, sizeFormatter_, std::move(options));
        } catch (const std::exception&) {
            BarOptions plain;
            plain.total = totalSize_;
            plain.desc = label_;
            plain.unit = "B";
            plain.unitScale = true;
            plain.leave = true;
            plain.output = output;
            plain.clock = clock_;
            pbar_ = std::make_unique<TerminalBar>(std::move(plain));
        }
    } catch (const std::exception& e) {
        // Not even the plain bar can draw: the output is broken, report in lines.
        dropBrokenBar(e);
    }
}

void Progress::dropBrokenBar(const std::exception& error) {
    loggerCallback_(std::string("Progress bar error: ") + error.what());
    useBar_ = false;
    pbar_.reset();
}

void Progress::update(std::int64_t bytesTransferred, bool forceLog, const std::string& extraText) {
    const std::int64_t previous = transferred_;
    transferred_ = bytesTransferred;
    const double now = clock_();

    if (useBar_ && pbar_) {
        try {
            pbar_->setPostfixText(extraText.empty() ? "" : " " + extraText, false);
            if (transferred_ > previous) pbar_->update(transferred_ - previous);
            if (transferred_ >= totalSize_) finishBar();
        } catch (const BarError& e) {
            dropBrokenBar(e);
        }
    }

    const bool due =
        forceLog || transferred_ % LOG_STEP == 0 || now - lastProgressTime_ >= logInterval_;
    if (due && !useBar_) writeLogLine(now, extraText);
}

void Progress::writeLogLine(double now, const std::string& extraText) {
    char percent[64];
    std::snprintf(percent, sizeof percent, "%.2f", percentage());
    std::string line = label_ + ": " + sizeFormatter_(transferred_) + "/" +
                       sizeFormatter_(totalSize_) + " (" + percent + "%), " +
                       sizeFormatter_(static_cast<std::int64_t>(speedAt(now))) + "/sec";
    if (!extraText.empty()) line += ", " + extraText;
    loggerCallback_(line);
    lastProgressTime_ = now;
    lastProgressBytes_ = transferred_;
}

void Progress::setDescription(const std::string& desc) {
    if (!useBar_ || !pbar_) return;
    try {
        pbar_->setDescription(desc);
    } catch (const BarError& e) {
        dropBrokenBar(e);
    }
}

void Progress::setPostfix(const std::vector<std::pair<std::string, std::string>>& pairs) {
    if (!useBar_ || !pbar_) return;
    try {
        pbar_->setPostfix(pairs);
    } catch (const BarError& e) {
        dropBrokenBar(e);
    }
}

void Progress::write(const std::string& text) {
    if (useBar_ && pbar_) {
        try {
            pbar_->write(text);
            return;
        } catch (const BarError& e) {
            dropBrokenBar(e);
        }
    }
    loggerCallback_(text);
}

double Progress::percentage() const {
    if (totalSize_ <= 0) return 0.0;
    return static_cast<double>(transferred_) * 100.0 / static_cast<double>(totalSize_);
}

double Progress::getPercentage() const {
    return percentage();
}

double Progress::speedAt(double now) const {
    const double elapsed = now - lastProgressTime_;
    if (elapsed <= 0) return 0.0;
    return static_cast<double>(transferred_ - lastProgressBytes_) / elapsed;
}

double Progress::getSpeed() const {
    return speedAt(clock_());
}

double Progress::getElapsedTime() const {
    return clock_() - startTime_;
}

double Progress::getRemainingTime() const {
    const double elapsed = getElapsedTime();
    if (transferred_ <= 0 || elapsed <= 0) return std::numeric_limits<double>::infinity();
    const double averageSpeed = static_cast<double>(transferred_) / elapsed;
    if (averageSpeed <= 0) return std::numeric_limits<double>::infinity();
    return static_cast<double>(totalSize_ - transferred_) / averageSpeed;
}

std::string Progress::getFormattedSpeed() const {
    const double speed = getSpeed();
    if (speed <= 0) return "0/sec";
    return sizeFormatter_(static_cast<std::int64_t>(speed)) + "/sec";
}

void Progress::closeBar() {
    if (!useBar_ || !pbar_) return;
    try {
        pbar_->close();
    } catch (const std::exception&) {
        // As in finishBar: the bar goes either way.
    }
    pbar_.reset();
}

void Progress::finishBar() {
    if (!useBar_ || !pbar_) return;
    try {
        // No filling up: a transfer cut short keeps the share it really reached.
        pbar_->close();
    } catch (const std::exception&) {
        // A bar that cannot draw its last line is dropped all the same.
    }
    pbar_.reset();
}

}  // namespace pwg
