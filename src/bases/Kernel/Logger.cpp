#include "bases/Kernel/Logger.hpp"

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <map>

#include "bases/Kernel/AsciiCase.hpp"
#include "bases/Kernel/CrashReporter.hpp"
#include "bases/Kernel/Errors.hpp"

namespace pwg {

namespace {

std::mutex& registryMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

std::map<std::string, std::shared_ptr<NamedLogger>>& registry() {
    static auto* loggers = new std::map<std::string, std::shared_ptr<NamedLogger>>();
    return *loggers;
}

std::string& configuredDsn() {
    static auto* dsn = new std::string();
    return *dsn;
}

LogLevel parseLevel(const char* text) {
    if (!text || !*text) return LogLevel::WARNING;
    const std::string upper = toUpperAscii(text);
    if (upper == "DEBUG") return LogLevel::DEBUG;
    if (upper == "INFO") return LogLevel::INFO;
    if (upper == "ERROR") return LogLevel::ERROR;
    if (upper == "CRITICAL") return LogLevel::CRITICAL;
    return LogLevel::WARNING;
}

}  // namespace

const char* toString(LogLevel level) {
    switch (level) {
        case LogLevel::DEBUG: return "DEBUG";
        case LogLevel::INFO: return "INFO";
        case LogLevel::WARNING: return "WARNING";
        case LogLevel::ERROR: return "ERROR";
        case LogLevel::CRITICAL: return "CRITICAL";
    }
    return "UNKNOWN";
}

LogLevel effectiveLogLevel() {
    // Read each time: tests and users may set it after start-up is over.
    return parseLevel(std::getenv("PWG_LOG_LEVEL"));
}

std::string formatLogRecord(const LogRecord& record) {
    using namespace std::chrono;
    const std::time_t seconds = system_clock::to_time_t(record.time);
    const auto millis =
        duration_cast<milliseconds>(record.time.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char withMillis[40];
    std::snprintf(withMillis, sizeof withMillis, "%s,%03d", stamp, static_cast<int>(millis));
    return std::string(withMillis) + " version[" + record.version + "] : " + record.message;
}

void NamedLogger::addHandler(std::shared_ptr<LogHandler> handler) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
}

bool NamedLogger::hasCrashReportHandler() const {
    std::lock_guard lock(mutex_);
    for (const auto& handler : handlers_)
        if (handler->isCrashReportHandler()) return true;
    return false;
}

std::size_t NamedLogger::handlerCount() const {
    std::lock_guard lock(mutex_);
    return handlers_.size();
}

void NamedLogger::emit(const LogRecord& record) const {
    std::vector<std::shared_ptr<LogHandler>> handlers;
    {
        std::lock_guard lock(mutex_);
        handlers = handlers_;
    }
    for (const auto& handler : handlers) {
        try {
            handler->handle(record);
        } catch (...) {
            // Logging must never take the program down.
        }
    }
}

Logger::Logger(std::shared_ptr<NamedLogger> named, std::string version)
    : named_(std::move(named)), version_(version.empty() ? "unknown" : std::move(version)) {}

bool Logger::isEnabledFor(LogLevel level) const { return level >= effectiveLogLevel(); }

void Logger::log(LogLevel level, const std::string& message, const std::string& trace) const {
    if (!isEnabledFor(level)) return;
    LogRecord record;
    record.loggerName = named_->name();
    record.level = level;
    record.message = message;
    record.version = version_;
    record.trace = trace;
    named_->emit(record);
}

void Logger::exception(const std::string& message, const std::exception& e) const {
    log(LogLevel::ERROR, message, describeException(e));
}

void Logger::exception(const std::string& message, std::exception_ptr e) const {
    std::string trace;
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& failure) {
        trace = describeException(failure);
    } catch (...) {
        trace = "unknown error";
    }
    log(LogLevel::ERROR, message, trace);
}

void setCrashReportDsn(std::string dsn) {
    std::lock_guard lock(registryMutex());
    configuredDsn() = std::move(dsn);
}

Logger getLogger(const std::string& name, const std::string& version) {
    std::shared_ptr<NamedLogger> named;
    std::string dsn;
    {
        std::lock_guard lock(registryMutex());
        auto& slot = registry()[name];
        if (!slot) slot = std::make_shared<NamedLogger>(name);
        named = slot;
        dsn = configuredDsn();
    }
    if (!named->hasCrashReportHandler()) named->addHandler(std::make_shared<CrashReportHandler>());
    // Set up at most once per process; a failed set-up is not retried.
    static std::once_flag setUpOnce;
    if (!dsn.empty()) {
        std::string failure;
        std::call_once(setUpOnce, [&] {
            try {
                CrashReporter::instance().setUp(dsn);
            } catch (const std::exception& e) {
                failure = e.what();
            }
        });
        if (!failure.empty()) {
            Logger plain(named, version);
            plain.warning("Failed to set up the crash-report client: " + failure);
            return plain;
        }
    }
    return Logger(named, version);
}

}  // namespace pwg
