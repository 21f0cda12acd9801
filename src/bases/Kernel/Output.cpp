#include "bases/Kernel/Output.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Version.hpp"

namespace pwg {

namespace {
LiveLine*& liveLineSlot() {
    static LiveLine* line = nullptr;
    return line;
}

OutputSink& outputSinkSlot() {
    static auto* sink = new OutputSink();
    return *sink;
}

std::FILE*& humanOutputSlot() {
    static std::FILE* stream = stdout;
    return stream;
}
}  // namespace

std::FILE* humanOutput() {
    return humanOutputSlot();
}

void setHumanOutput(std::FILE* stream) {
    humanOutputSlot() = stream;
}

std::recursive_mutex& outputMutex() {
    static auto* mutex = new std::recursive_mutex();
    return *mutex;
}

void setLiveLine(LiveLine* line) {
    std::lock_guard lock(outputMutex());
    liveLineSlot() = line;
}

LiveLine* liveLine() {
    std::lock_guard lock(outputMutex());
    return liveLineSlot();
}

namespace {
// One line on `stream`, with a live bar cleared before and redrawn after.
// Standard output is flushed first, so a line on standard error comes after
// everything printed before it.
void printLine(std::FILE* stream, const std::string& text) {
    std::lock_guard lock(outputMutex());
    if (const OutputSink& sink = outputSinkSlot()) {
        sink(text);
        return;
    }
    LiveLine* line = liveLineSlot();
    if (line) line->clearLine();
    if (stream != stdout) std::fflush(stdout);
    std::string withEnd = text + "\n";
    std::fwrite(withEnd.data(), 1, withEnd.size(), stream);
    std::fflush(stream);
    if (line) line->redrawLine();
}
}  // namespace

void setOutputSink(OutputSink sink) {
    std::lock_guard lock(outputMutex());
    outputSinkSlot() = std::move(sink);
}

void flushPrint(const std::string& text) {
    printLine(humanOutputSlot(), text);
}

void flushPrintError(const std::string& text) {
    printLine(stderr, text);
}

bool raiseExceptionEnabled() {
    const char* value = std::getenv("RAISE_EXCEPTION");
    return value && std::strcmp(value, "True") == 0;
}

namespace {
void printReport(const std::string& message, const std::optional<std::string>& action,
                 const std::string& errorPrefix) {
    flushPrint(errorPrefix + ": " + message);
    flushPrint(action ? *action : "Please try again or try later.");
    flushPrint();
    flushPrint("If you still get the same problem, please contact us at " + SUPPORT_URL.value() +
               ".");
    flushPrint("We will fix the problem as soon as possible.");
    flushPrint();
}
}  // namespace

void sendException(const Logger& logger, const std::exception& error,
                   const std::optional<std::string>& action, const std::string& errorPrefix) {
    printReport(error.what(), action, errorPrefix);
    logger.exception(errorPrefix + ": " + error.what(), error);
    if (raiseExceptionEnabled()) {
        if (auto current = std::current_exception()) std::rethrow_exception(current);
        throw Error(error.what());
    }
}

void sendException(const Logger& logger, const std::string& message,
                   const std::optional<std::string>& action, const std::string& errorPrefix) {
    printReport(message, action, errorPrefix);
    logger.log(LogLevel::ERROR, errorPrefix + ": " + message);
    if (raiseExceptionEnabled()) throw Error(message);
}

}  // namespace pwg
