#pragma once
// The worker thread of a running tunnel and the queue through which it hands
// its one result to the runner. A derived thread says how its client is run
// (run) and stopped from another thread (kill).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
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

// What becomes of a running tunnel after its URL was reported. Each is told
// on the tunnel's worker thread.
struct TunnelEvents {
    // The tunnel's connection was lost; restoring it has begun.
    std::function<void()> lost{};
    // The tunnel is registered again, at this URL (the same one or a new one).
    std::function<void(const std::string& url)> restored{};
    // The tunnel could not be restored and is gone; says why.
    std::function<void(const std::string& reason)> failed{};
};

// Passes a worker thread's tunnel events on to whoever watches the tunnel.
// Events come one at a time; once setEvents returns, the events it replaced
// are no longer running, so they may refer to things about to go away.
class TunnelWatch {
  public:
    // A failure that has already happened is told to the new events at once.
    void setEvents(TunnelEvents events);
    void lost();
    void restored(const std::string& url);
    void failed(const std::string& reason);
    // Why the tunnel was given up, when it was.
    std::optional<std::string> failure() const;
    // Forgets a past failure (a new start).
    void reset();

  private:
    mutable std::mutex mutex_;
    TunnelEvents events_;
    std::optional<std::string> failure_;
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

    // Where the thread tells what becomes of the tunnel; set before start().
    void setWatch(std::shared_ptr<TunnelWatch> watch) { watch_ = std::move(watch); }
    TunnelWatch& watch() const { return *watch_; }

  protected:
    virtual void run() = 0;
    void recordFailure(std::exception_ptr failure);
    bool onWorkerThread() const;

  private:
    std::shared_ptr<TunnelResultQueue> resultQueue_;
    std::shared_ptr<TunnelWatch> watch_ = std::make_shared<TunnelWatch>();
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    bool started_ = false;
    bool finished_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace pwg
