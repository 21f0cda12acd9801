#pragma once
// Ctrl+C as an orderly stop. SIGINT only sets a flag and wakes waiters; the
// main thread's waits notice it and throw UserInterrupt, which the levels that
// end a step catch once and turn into status 0.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "bases/Kernel/Errors.hpp"

namespace pwg::interrupt {

// Installs the SIGINT handler (idempotent). The calling thread becomes the
// one that Ctrl+C unwinds (see onInterruptThread).
void installHandler();

// True on the thread that installed the handler (the main thread). Blocking
// calls that may also run elsewhere (HTTP requests) end on Ctrl+C only there:
// a worker thread has no handler that expects UserInterrupt.
bool onInterruptThread();

// Makes the calling worker thread end its blocking calls on Ctrl+C as the
// main thread does, while the main thread waits for its result and unwinds
// on the same interrupt (parallel probes). Scoped to the worker's task.
class InterruptibleWorker {
  public:
    InterruptibleWorker();
    ~InterruptibleWorker();
    InterruptibleWorker(const InterruptibleWorker&) = delete;
    InterruptibleWorker& operator=(const InterruptibleWorker&) = delete;

  private:
    bool previous_;
};

// Marks an interrupt as if Ctrl+C had been pressed (tests, window close).
void request();
bool requested();
void clear();

// Throws UserInterrupt when an interrupt is pending.
void raiseIfRequested();

// A descriptor that becomes readable when an interrupt arrives, for poll()
// loops (the accept loop). It stays readable until clear().
int wakeFd();

// Sleeps up to `duration`; throws UserInterrupt as soon as one arrives.
void sleepFor(std::chrono::milliseconds duration);

// Waits on `cv` until `predicate` holds (true) or the time is up (false);
// throws UserInterrupt when an interrupt arrives first.
template <class Predicate>
bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
             std::chrono::milliseconds timeout, Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    constexpr auto step = std::chrono::milliseconds(50);
    while (!predicate()) {
        raiseIfRequested();
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        const auto wait = std::min<std::chrono::steady_clock::duration>(step, deadline - now);
        cv.wait_for(lock, wait);
    }
    return true;
}

}  // namespace pwg::interrupt
