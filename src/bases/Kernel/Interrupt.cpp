#include "bases/Kernel/Interrupt.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace pwg::interrupt {

namespace {
std::atomic<bool> pending{false};
std::atomic<std::thread::id> interruptThread{};
int pipeFds[2] = {-1, -1};

void ensurePipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) pipeFds[0] = pipeFds[1] = -1;
    });
}

void onSigint(int) {
    pending.store(true);
    if (pipeFds[1] >= 0) {
        char byte = 1;
        [[maybe_unused]] auto written = ::write(pipeFds[1], &byte, 1);
    }
}
}  // namespace

void installHandler() {
    ensurePipe();
    struct sigaction action {};
    action.sa_handler = onSigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: blocking calls return EINTR and see the flag
    sigaction(SIGINT, &action, nullptr);
    interruptThread.store(std::this_thread::get_id());
}

static thread_local bool interruptibleWorker = false;

bool onInterruptThread() {
    return interruptibleWorker || interruptThread.load() == std::this_thread::get_id();
}

InterruptibleWorker::InterruptibleWorker() : previous_(interruptibleWorker) {
    interruptibleWorker = true;
}

InterruptibleWorker::~InterruptibleWorker() {
    interruptibleWorker = previous_;
}

void request() {
    ensurePipe();
    onSigint(SIGINT);
}

bool requested() { return pending.load(); }

void clear() {
    pending.store(false);
    if (pipeFds[0] >= 0) {
        char buffer[64];
        while (::read(pipeFds[0], buffer, sizeof buffer) > 0) {
        }
    }
}

void raiseIfRequested() {
    if (pending.load()) throw UserInterrupt();
}

int wakeFd() {
    ensurePipe();
    return pipeFds[0];
}

void sleepFor(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (true) {
        raiseIfRequested();
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50),
                                                          deadline - now));
    }
}

}  // namespace pwg::interrupt
