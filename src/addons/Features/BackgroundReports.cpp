#include "addons/Features/BackgroundReports.hpp"

#include <cstdlib>
#include <exception>
#include <thread>

namespace pwg::features {

BackgroundReports& BackgroundReports::instance() {
    // Never destroyed: a report thread that outlives the wait at exit still
    // finds it.
    static auto* reports = [] {
        auto* created = new BackgroundReports();
        std::atexit([] { BackgroundReports::instance().finish(); });
        return created;
    }();
    return *reports;
}

BackgroundReports::~BackgroundReports() {
    // Only tests destroy one (the process's own is never destroyed): its
    // threads must be gone first, as they use it.
    finish(std::chrono::milliseconds(0), REPORTS_CANCEL_WAIT);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return threads_ == 0; });
}

bool BackgroundReports::submit(Report report) {
    std::unique_lock lock(mutex_);
    if (finished_) return false;
    if (queue_.size() >= MAX_WAITING_REPORTS) {
        lock.unlock();
        logger_.warning("Too many download reports waiting; one was dropped");
        return false;
    }
    queue_.push_back(std::move(report));
    if (idleThreads_ == 0 && threads_ < MAX_REPORT_THREADS) {
        ++threads_;
        try {
            std::thread([this] { work(); }).detach();
        } catch (const std::exception& e) {
            // No thread now: a running one takes the report when it is free.
            --threads_;
            if (threads_ == 0) {
                queue_.pop_back();
                lock.unlock();
                logger_.warning(std::string("Cannot start a report thread: ") + e.what());
                return false;
            }
        }
    }
    changed_.notify_all();
    return true;
}

std::size_t BackgroundReports::pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size() + running_;
}

void BackgroundReports::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        ++idleThreads_;
        // An idle thread lingers a little for the next report, then ends.
        const bool got = changed_.wait_for(lock, std::chrono::seconds(5),
                                           [this] { return !queue_.empty() || finished_; });
        --idleThreads_;
        if (!got || queue_.empty()) break;
        Report report = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        try {
            report(cancelled_);
        } catch (const std::exception& e) {
            logger_.exception("Download report failed", e);
        } catch (...) {
            logger_.error("Download report failed");
        }
        lock.lock();
        --running_;
        changed_.notify_all();
    }
    --threads_;
    changed_.notify_all();
}

bool BackgroundReports::finish(std::chrono::milliseconds wait,
                               std::chrono::milliseconds cancelWait) {
    std::unique_lock lock(mutex_);
    finished_ = true;
    changed_.notify_all();
    const auto done = [this] { return queue_.empty() && running_ == 0; };
    if (changed_.wait_for(lock, wait, done)) return true;
    cancelled_.store(true);
    queue_.clear();
    changed_.notify_all();
    return changed_.wait_for(lock, cancelWait, done);
}

}  // namespace pwg::features
