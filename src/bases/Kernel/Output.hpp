#pragma once
// User-facing output: every line goes through flushPrint, and every failure
// shown to the user through sendException, the general error report.
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "bases/Kernel/Logger.hpp"

namespace pwg {

inline constexpr const char* DEFAULT_ERROR_PREFIX = "Oops, something went wrong";

// Writes the text and a line end to standard output and flushes at once.
void flushPrint(const std::string& text = {});

// Where flushPrint writes: standard output, unless standard output is kept
// for a machine-read stream (then standard error). Set at start-up only.
std::FILE* humanOutput();
void setHumanOutput(std::FILE* stream);

// In window mode every line of flushPrint and flushPrintError goes to the
// window's output area instead of the streams, in the order printed. The sink
// is called under outputMutex(). An empty sink restores the streams.
using OutputSink = std::function<void(const std::string& line)>;
void setOutputSink(OutputSink sink);

// A message about a user's mistake (a missing file, a taken port): the text
// and a line end on standard error, after whatever standard output holds, so
// the two streams stay in order on a terminal.
void flushPrintError(const std::string& text);

// The general error report: "{prefix}: {message}", the action line (or
// "Please try again or try later."), the support lines, then the error is
// logged. With RAISE_EXCEPTION=True the error is raised again afterwards:
// the exception being handled when there is one, otherwise an Error with the
// message.
void sendException(const Logger& logger, const std::exception& error,
                   const std::optional<std::string>& action = std::nullopt,
                   const std::string& errorPrefix = DEFAULT_ERROR_PREFIX);
void sendException(const Logger& logger, const std::string& message,
                   const std::optional<std::string>& action = std::nullopt,
                   const std::string& errorPrefix = DEFAULT_ERROR_PREFIX);

// RAISE_EXCEPTION equals "True": failures are re-raised for debugging.
bool raiseExceptionEnabled();

// A line redrawn in place at the bottom of the terminal (a progress bar).
// flushPrint clears it before printing and redraws it after, so lines printed
// while a bar is live stay readable. Both calls happen under outputMutex().
class LiveLine {
public:
    virtual ~LiveLine() = default;
    virtual void clearLine() = 0;
    virtual void redrawLine() = 0;
};

std::recursive_mutex& outputMutex();
void setLiveLine(LiveLine* line);      // nullptr removes
LiveLine* liveLine();

}  // namespace pwg
