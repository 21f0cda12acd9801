#pragma once
// Where download reports are sent from: a few threads of their own, so that
// a slow or silent collector never holds up a download, a request thread or
// the WebRTC loop. At exit the process gives pending reports a short, bounded
// time, then cancels what is still in flight; it never hangs on a report.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "bases/Kernel/Logger.hpp"

namespace pwg::features {

// Threads sending reports at the same time; further reports wait their turn.
inline constexpr std::size_t MAX_REPORT_THREADS = 8;
// Reports that may wait; beyond them a report is dropped (a visitor firing
// requests at a share whose collectors are slow must not pile up memory).
inline constexpr std::size_t MAX_WAITING_REPORTS = 1024;
// How long the ending process waits for pending reports, and then for the
// cancelled ones to give up.
inline constexpr std::chrono::milliseconds REPORTS_EXIT_WAIT{2000};
inline constexpr std::chrono::milliseconds REPORTS_CANCEL_WAIT{1000};

class BackgroundReports {
  public:
    // A report; `cancelled` is set when the process ends before it is done.
    using Report = std::function<void(const std::atomic<bool>& cancelled)>;

    // The process's reports; the first use arranges the wait at exit.
    static BackgroundReports& instance();

    BackgroundReports() = default;
    ~BackgroundReports();
    BackgroundReports(const BackgroundReports&) = delete;
    BackgroundReports& operator=(const BackgroundReports&) = delete;

    // Queues a report; false when it was dropped (too many waiting, or the
    // reports are finished).
    bool submit(Report report);
    // Reports queued or being sent.
    std::size_t pending() const;
    // Waits up to `wait` for every report; then cancels the rest, drops the
    // waiting ones and waits up to `cancelWait` for those in flight. Answers
    // true when none was left over. Later submissions are dropped.
    bool finish(std::chrono::milliseconds wait = REPORTS_EXIT_WAIT,
                std::chrono::milliseconds cancelWait = REPORTS_CANCEL_WAIT);

  private:
    void work();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Report> queue_;
    std::size_t running_ = 0;  // reports being sent
    std::size_t threads_ = 0;
    std::size_t idleThreads_ = 0;
    bool finished_ = false;
    std::atomic<bool> cancelled_{false};
    Logger logger_ = getLogger("Features");
};

}  // namespace pwg::features
