#pragma once
// Named loggers. Records carry the program version and render as
// "%(asctime)s version[%(version)s] : %(message)s". Nothing is written to the
// console: warnings and errors go to the crash-report client, and, when the
// user asks for it with PWG_LOG_FILE, every record at or above PWG_LOG_LEVEL
// (default WARNING) is appended to that file.
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bases/Kernel/Version.hpp"

namespace pwg {

enum class LogLevel { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

const char* toString(LogLevel level);

struct LogRecord {
    std::string loggerName;
    LogLevel level = LogLevel::INFO;
    std::string message;
    std::string version;
    std::string trace;  // the failure behind an error, when there was one
    std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
};

// "2026-12-15 02:43:55,123 version[3.6] : message"
std::string formatLogRecord(const LogRecord& record);

class LogHandler {
public:
    virtual ~LogHandler() = default;
    virtual void handle(const LogRecord& record) = 0;
    virtual bool isCrashReportHandler() const { return false; }
};

// The shared logger of one name; handed out wrapped in Logger.
class NamedLogger {
public:
    explicit NamedLogger(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }
    void addHandler(std::shared_ptr<LogHandler> handler);
    bool hasCrashReportHandler() const;
    std::size_t handlerCount() const;
    void emit(const LogRecord& record) const;

private:
    std::string name_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<LogHandler>> handlers_;
};

// What modules log through: a named logger plus the version every record carries.
class Logger {
public:
    Logger(std::shared_ptr<NamedLogger> named, std::string version);

    const std::string& name() const { return named_->name(); }
    const std::string& version() const { return version_; }
    NamedLogger& named() const { return *named_; }

    bool isEnabledFor(LogLevel level) const;
    void log(LogLevel level, const std::string& message, const std::string& trace = {}) const;
    void debug(const std::string& message) const { log(LogLevel::DEBUG, message); }
    void info(const std::string& message) const { log(LogLevel::INFO, message); }
    void warning(const std::string& message) const { log(LogLevel::WARNING, message); }
    void error(const std::string& message) const { log(LogLevel::ERROR, message); }
    // An error with the failure's description as its trace.
    void exception(const std::string& message, const std::exception& e) const;
    void exception(const std::string& message, std::exception_ptr e) const;

private:
    std::shared_ptr<NamedLogger> named_;
    std::string version_;
};

// The logger of `name`. The first call after a crash-report DSN was configured
// sets up the crash-report client (once per process).
Logger getLogger(const std::string& name, const std::string& version = PUBLIC_VERSION);

// The DSN read at start-up (CRASH_REPORT_DSN); empty means no crash reports.
void setCrashReportDsn(std::string dsn);

// The lowest level that is logged anywhere (WARNING unless PWG_LOG_LEVEL says otherwise).
LogLevel effectiveLogLevel();

}  // namespace pwg
