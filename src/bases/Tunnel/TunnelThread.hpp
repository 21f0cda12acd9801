#pragma once
// The worker thread of a running tunnel and the queue through which it hands
// its one result to the runner. A derived thread says how its client is run
// (run) and stopped from another thread (kill).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace pwg {

struct TunnelResult {
    bool success = false;
    std::optional<std::string> url;
};

class TunnelResultQueue {
  public:
    void put(TunnelResult result);
    // The first result, waiting up to `timeout`; absent when none came. Throws
    // UserInterrupt when Ctrl+C arrives while waiting on the main thread.
    std::optional<TunnelResult> waitFor(std::chrono::milliseconds timeout);

  private:
    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<TunnelResult> results_;
};

class TunnelThread : public std::enable_shared_from_this<TunnelThread> {
  public:
    explicit TunnelThread(std::shared_ptr<TunnelResultQueue> resultQueue);
    virtual ~TunnelThread();
    TunnelThread(const TunnelThread&) = delete;
    TunnelThread& operator=(const TunnelThread&) = delete;

    // Starts run() on a new thread; the thread keeps this object alive.
    void start();
    // Asks the client to end, from any thread but the worker's own.
    virtual void kill() = 0;
    // Waits up to `timeout` for the thread to end: true when it has ended
    // (and is joined). A thread still alive afterwards is left to finish on
    // its own.
    bool join(std::chrono::milliseconds timeout);
    bool isAlive() const;

    // The failure that ended the thread, when one did.
    std::exception_ptr failure() const;
    const std::shared_ptr<TunnelResultQueue>& resultQueue() const { return resultQueue_; }

  protected:
    virtual void run() = 0;
    void recordFailure(std::exception_ptr failure);
    bool onWorkerThread() const;

  private:
    std::shared_ptr<TunnelResultQueue> resultQueue_;
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    bool started_ = false;
    bool finished_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace pwg
