#pragma once
// Client of the crash-report collector (Sentry's envelope protocol over
// HTTP(S) with libcurl). Reports are queued and sent by one background thread;
// at process exit pending reports get a bounded time to leave. It prints
// nothing, ever.
#include <chrono>
#include <memory>
#include <string>

#include "bases/Kernel/Logger.hpp"

namespace pwg {

struct Dsn {
    std::string scheme;     // "https" or "http"
    std::string publicKey;
    std::string host;       // host[:port]
    std::string pathPrefix; // anything between host and project id
    std::string projectId;

    // https://KEY@HOST[:PORT][/PATH]/PROJECT; ValueError when malformed.
    static Dsn parse(const std::string& text);
    std::string envelopeUrl() const;
};

class CrashReporter {
public:
    static CrashReporter& instance();

    // Starts the client for `dsn`; later calls change nothing. ValueError for a bad DSN.
    void setUp(const std::string& dsn);
    bool isSetUp() const;

    // Queues a report for a warning or error record.
    void capture(const LogRecord& record);

    // Waits until the queue is empty or the time is up; true when empty.
    bool flush(std::chrono::milliseconds timeout);

    // Flushes within `timeout` and stops the sending thread; called at exit.
    void close(std::chrono::milliseconds timeout);

    // Envelope body for a record (header line, item header line, event payload).
    static std::string buildEnvelope(const Dsn& dsn, const LogRecord& record,
                                     const std::string& eventId);

    ~CrashReporter();

private:
    CrashReporter();
    struct State;
    std::unique_ptr<State> state_;
};

// The handler attached to every named logger: forwards warnings and errors to
// the crash-report client when it is set up, and records to PWG_LOG_FILE.
class CrashReportHandler : public LogHandler {
public:
    void handle(const LogRecord& record) override;
    bool isCrashReportHandler() const override { return true; }
};

}  // namespace pwg
