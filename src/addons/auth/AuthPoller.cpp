/*
 * Polls the service's authentication endpoint on a detached thread until a reply completes the
 * login step, and lets the caller wait for that reply. The poller and the thread share one State
 * through shared_ptr: start hands the thread its own copy, run loops over pollOnce and sleeps on
 * the condition variable between tries, and stop sets the flags that end the loop. waitForResult
 * waits on the same condition variable for pollComplete. The destructor stops the thread and waits
 * only briefly for threadEnded. start has to come before waitForResult, or the wait can only end
 * by time-out or Ctrl+C.
 */
#include "addons/auth/AuthPoller.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Interrupt.hpp"
#include "bases/Kernel/Logger.hpp"

namespace pwg {

namespace {
// This time-out is given to each single GET. It also bounds how long a running poll can delay the
// thread's exit after stop.
constexpr double POLL_TIMEOUT_SECONDS = 10.0;
// The waiting thread looks for Ctrl+C this often.
constexpr auto WAIT_SLICE = std::chrono::milliseconds(50);
// How long the poller's owner waits for the thread on destruction: a poll in
// flight may take its whole time-out, and the process must not wait for that.
constexpr auto JOIN_GRACE = std::chrono::milliseconds(500);
}  // namespace

// Every flag and pollResult is read and written under mutex. changed is notified when a result
// arrives, on stop and when the thread ends.
struct AuthPoller::State {
    AuthPollerOptions options;
    Logger logger = getLogger("auth.AuthPoller");
    std::mutex mutex;
    std::condition_variable changed;
    bool running = true;
    bool stopEvent = false;
    bool pollComplete = false;
    bool threadEnded = false;
    std::optional<Json> pollResult;

    // The code phase needs both the query token and the e-mail. With only one of them, the poll
    // runs as the e-mail phase.
    bool codePhase() const { return options.token && options.email; }

    QueryParams query() const {
        QueryParams params{{"deviceId", options.deviceId},
                           {"clientVersion", options.clientVersion}};
        // The token and e-mail go into the query only in the code phase. The session id is added
        // whenever it is set.
        if (codePhase()) {
            params["token"] = *options.token;
            params["email"] = *options.email;
        }
        if (options.session) params["session"] = *options.session;
        return params;
    }

    std::optional<Json> pollOnce() {
        try {
            Json reply = options.apiHandler->get("user/authentication", query(), std::nullopt,
                                                 RequestOptions{.timeout = POLL_TIMEOUT_SECONDS});
            // A reply that does not complete the step is dropped like an error. In both cases the
            // result is empty and run tries again after the interval.
            if (AuthPoller::completes(reply, codePhase())) return reply;
        } catch (const HttpError& e) {
            // Only the status: the poll's address carries the query token.
            logger.debug("[POLL-THREAD] Authentication polling error: HTTP " +
                         std::to_string(e.statusCode()));
        } catch (const std::exception& e) {
            logger.debug(std::string("[POLL-THREAD] Authentication polling error: ") + e.what());
        }
        return std::nullopt;
    }

    void run() {
        while (true) {
            {
                std::lock_guard lock(mutex);
                // The flags are checked under the lock, but the poll itself runs unlocked, so stop
                // and waitForResult are not blocked for up to 10 s.
                if (!running || pollComplete || stopEvent) break;
            }
            std::optional<Json> result;
            try {
                result = pollOnce();
            } catch (...) {
                logger.error("[POLL-THREAD] Polling error: unexpected failure");
            }
            std::unique_lock lock(mutex);
            if (result) {
                pollResult = std::move(result);
                pollComplete = true;
                changed.notify_all();
                break;
            }
            // The predicate makes wait_for return true only when stopEvent is set, which ends the
            // loop. A false return means the interval passed, and the loop polls again.
            if (changed.wait_for(lock, options.interval, [&] { return stopEvent; })) break;
        }
        // threadEnded is set on every way out of the loop, so the destructor's wait can end before
        // its grace time.
        std::lock_guard lock(mutex);
        threadEnded = true;
        changed.notify_all();
    }
};

AuthPoller::AuthPoller(AuthPollerOptions options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
}

// If the thread is still inside a poll when the grace time runs out, the destructor returns
// anyway. The thread's own shared_ptr keeps State alive until it finishes.
AuthPoller::~AuthPoller() {
    stop();
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, JOIN_GRACE, [&] { return state_->threadEnded; });
}

void AuthPoller::start() {
    // The lambda copies the shared_ptr, which is how State outlives the poller for a detached
    // thread.
    std::thread([state = state_] { state->run(); }).detach();
}

void AuthPoller::stop() {
    std::lock_guard lock(state_->mutex);
    state_->running = false;
    state_->stopEvent = true;
    state_->changed.notify_all();
}

bool AuthPoller::isRunning() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

std::optional<Json> AuthPoller::waitForResult(std::optional<std::chrono::milliseconds> timeout) {
    // Without a time-out, the deadline is time_point::max, so the deadline check never fires.
    const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                                  : std::chrono::steady_clock::time_point::max();
    std::unique_lock lock(state_->mutex);
    try {
        while (!state_->pollComplete) {
            interrupt::raiseIfRequested();
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                // The lock is released before stop, because stop locks the same non-recursive
                // mutex.
                lock.unlock();
                stop();
                return std::nullopt;
            }
            // Each wait lasts at most 50 ms, or whatever remains, e.g. 30 ms left gives a 30 ms
            // wait. The loop re-checks pollComplete, so spurious wake-ups do no harm.
            state_->changed.wait_for(
                lock, std::min<std::chrono::steady_clock::duration>(WAIT_SLICE, deadline - now));
        }
    } catch (const UserInterrupt&) {
        // raiseIfRequested throws while the lock is held. Unlocking here comes before stop for the
        // same reason as on time-out.
        if (lock.owns_lock()) lock.unlock();
        stop();
        throw;
    }
    // A copy of the result is taken while the lock is still held.
    return state_->pollResult;
}

bool AuthPoller::completes(const Json& reply, bool codePhase) {
    // A reply that is not an object, or has no token, never completes either phase.
    if (!reply.is_object() || !reply.contains("token")) return false;
    return codePhase || reply.contains("email");
}

}  // namespace pwg
