#include "bases/Tunnel/TunnelThread.hpp"

#include <pthread.h>

#include <csignal>

#include "bases/Kernel/Interrupt.hpp"

namespace pwg {

void TunnelResultQueue::put(TunnelResult result) {
    {
        std::lock_guard lock(mutex_);
        results_.push_back(std::move(result));
    }
    available_.notify_all();
}

std::optional<TunnelResult> TunnelResultQueue::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!interrupt::waitFor(available_, lock, timeout, [this] { return !results_.empty(); }))
        return std::nullopt;
    TunnelResult result = std::move(results_.front());
    results_.pop_front();
    return result;
}

void TunnelWatch::setEvents(TunnelEvents events) {
    std::lock_guard lock(mutex_);
    events_ = std::move(events);
    if (failure_ && events_.failed) events_.failed(*failure_);
}

void TunnelWatch::lost() {
    std::lock_guard lock(mutex_);
    if (events_.lost) events_.lost();
}

void TunnelWatch::restored(const std::string& url) {
    std::lock_guard lock(mutex_);
    if (events_.restored) events_.restored(url);
}

void TunnelWatch::failed(const std::string& reason) {
    std::lock_guard lock(mutex_);
    failure_ = reason;
    if (events_.failed) events_.failed(reason);
}

std::optional<std::string> TunnelWatch::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

void TunnelWatch::reset() {
    std::lock_guard lock(mutex_);
    failure_.reset();
}

TunnelThread::TunnelThread(std::shared_ptr<TunnelResultQueue> resultQueue)
    : resultQueue_(std::move(resultQueue)) {}

TunnelThread::~TunnelThread() {
    if (!thread_.joinable()) return;
    // The last owner may be the worker itself, finishing its own body.
    if (onWorkerThread())
        thread_.detach();
    else
        thread_.join();
}

void TunnelThread::start() {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    thread_ = std::thread([self = shared_from_this()] {
        // Ctrl+C belongs to the main thread, which turns it into an orderly stop.
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        try {
            self->run();
        } catch (...) {
            self->recordFailure(std::current_exception());
        }
        {
            std::lock_guard lock(self->mutex_);
            self->finished_ = true;
        }
        self->ended_.notify_all();
    });
}

bool TunnelThread::join(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!started_) return true;
    if (!ended_.wait_for(lock, timeout, [this] { return finished_; })) {
        if (thread_.joinable() && !onWorkerThread()) thread_.detach();
        return false;
    }
    lock.unlock();
    if (thread_.joinable() && !onWorkerThread()) thread_.join();
    return true;
}

bool TunnelThread::isAlive() const {
    std::lock_guard lock(mutex_);
    return started_ && !finished_;
}

std::exception_ptr TunnelThread::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

void TunnelThread::recordFailure(std::exception_ptr failure) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
}

bool TunnelThread::onWorkerThread() const {
    return std::this_thread::get_id() == thread_.get_id();
}

}  // namespace pwg
