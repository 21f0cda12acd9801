#include "addons/Tunnels/detail/TunnelProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <thread>

#include "bases/Kernel/Errors.hpp"

extern char** environ;

namespace pwg::tunnels::detail {

namespace {

// How long pwg waits for the guardian beyond its grace period before it ends
// the group itself.
constexpr std::chrono::milliseconds GUARDIAN_MARGIN{2000};
constexpr int GUARDIAN_POLL_MS = 100;

int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 255;
}

long monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

void sleepMs(long ms) {
    timespec pause{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) == -1 && errno == EINTR) {
    }
}

void setDisposition(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

// The tunnel program, after the guardian's fork: a group of its own, default
// signal handling, the output pipe as standard output and error, nothing
// else of pwg's open.
[[noreturn]] void execProgram(const char* path, char* const* argv, int outputWrite) {
    setpgid(0, 0);
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP) setDisposition(signal, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int input = open("/dev/null", O_RDONLY);
    if (input >= 0 && input != STDIN_FILENO) dup2(input, STDIN_FILENO);
    dup2(outputWrite, STDOUT_FILENO);
    dup2(outputWrite, STDERR_FILENO);
    syscall(SYS_close_range, 3U, ~0U, 0U);
    execve(path, argv, environ);
    _exit(127);
}

// Closes every descriptor from 3 up except `keep`: the guardian must not hold
// pwg's sockets and files open after pwg has closed them.
void closeAllBut(std::initializer_list<int> keep) {
    int sorted[8];
    std::size_t count = 0;
    for (int fd : keep) sorted[count++] = fd;
    std::sort(sorted, sorted + count);
    unsigned from = 3;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned fd = static_cast<unsigned>(sorted[i]);
        if (fd > from) syscall(SYS_close_range, from, fd - 1, 0U);
        if (fd + 1 > from) from = fd + 1;
    }
    syscall(SYS_close_range, from, ~0U, 0U);
}

// Reaps every child the guardian has (the program and adopted orphans);
// notes the program's status when it is among them.
void reapChildren(pid_t program, bool& programDone, int& programCode) {
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(-1, &status, WNOHANG);
        if (ended <= 0) return;
        if (ended == program) {
            programDone = true;
            programCode = exitCodeOf(status);
        }
    }
}

// The guardian (see the header). Runs in a fork of a threaded process, so it
// uses only calls that are safe there: no allocation, no locks.
[[noreturn]] void runGuardian(const char* path, char* const* argv, int outputRead, int outputWrite,
                              int stopRead, int infoWrite, long graceMs) {
    setpgid(0, 0);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGTSTP})
        setDisposition(signal, SIG_IGN);
    setDisposition(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    close(outputRead);
    closeAllBut({stopRead, outputWrite, infoWrite});

    const pid_t program = fork();
    if (program == 0) execProgram(path, argv, outputWrite);
    if (program > 0) setpgid(program, program);  // whichever of the two runs first
    const pid_t told = program > 0 ? program : -1;
    while (write(infoWrite, &told, sizeof told) == -1 && errno == EINTR) {
    }
    close(infoWrite);
    close(outputWrite);
    if (program < 0) _exit(127);

    bool programDone = false;
    int programCode = 0;
    for (;;) {
        reapChildren(program, programDone, programCode);
        if (programDone) break;
        pollfd stop{stopRead, POLLIN, 0};
        const int ready = poll(&stop, 1, GUARDIAN_POLL_MS);
        if (ready > 0) break;  // pwg asked, or pwg is gone
    }

    kill(-program, SIGTERM);
    const long deadline = monotonicMs() + graceMs;
    while (monotonicMs() < deadline) {
        reapChildren(program, programDone, programCode);
        if (programDone && kill(-program, 0) == -1 && errno == ESRCH) _exit(programCode);
        sleepMs(50);
    }
    kill(-program, SIGKILL);
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(-1, &status, 0);
        if (ended == -1) {
            if (errno == EINTR) continue;
            break;
        }
        if (ended == program) {
            programDone = true;
            programCode = exitCodeOf(status);
        }
    }
    _exit(programDone ? programCode : 128 + SIGKILL);
}

void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

std::unique_ptr<TunnelProcess> TunnelProcess::start(const std::vector<std::string>& arguments,
                                                    std::chrono::milliseconds grace) {
    if (arguments.empty()) throw ValueError("No program to start");
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    int output[2], stop[2], info[2], wake[2];
    if (pipe2(output, O_CLOEXEC) != 0) throw RuntimeError(std::strerror(errno));
    if (pipe2(stop, O_CLOEXEC) != 0) {
        close(output[0]), close(output[1]);
        throw RuntimeError(std::strerror(errno));
    }
    if (pipe2(info, O_CLOEXEC) != 0) {
        for (int fd : {output[0], output[1], stop[0], stop[1]}) close(fd);
        throw RuntimeError(std::strerror(errno));
    }
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        for (int fd : {output[0], output[1], stop[0], stop[1], info[0], info[1]}) close(fd);
        throw RuntimeError(std::strerror(errno));
    }

    const pid_t guardian = fork();
    if (guardian == 0) {
        close(stop[1]);
        close(info[0]);
        close(wake[0]);
        close(wake[1]);
        runGuardian(argv[0], argv.data(), output[0], output[1], stop[0], info[1],
                    static_cast<long>(grace.count()));
    }
    const int forkError = errno;
    close(output[1]);
    close(stop[0]);
    close(info[1]);

    std::unique_ptr<TunnelProcess> process(new TunnelProcess());
    process->outputFd_ = output[0];
    process->stopFd_ = stop[1];
    process->wakeRead_ = wake[0];
    process->wakeWrite_ = wake[1];
    process->grace_ = grace;
    if (guardian < 0) {
        close(info[0]);
        process->reaped_ = true;
        throw RuntimeError(std::string("Cannot start the tunnel program: ") +
                           std::strerror(forkError));
    }
    process->guardianPid_ = guardian;

    pid_t program = -1;
    ssize_t got;
    while ((got = read(info[0], &program, sizeof program)) == -1 && errno == EINTR) {
    }
    close(info[0]);
    if (got != static_cast<ssize_t>(sizeof program) || program <= 0) {
        process->terminate();
        throw RuntimeError("Cannot start the tunnel program");
    }
    process->programPid_ = program;
    fcntl(process->outputFd_, F_SETFL, fcntl(process->outputFd_, F_GETFL) | O_NONBLOCK);
    return process;
}

TunnelProcess::~TunnelProcess() {
    terminate();
    closeFd(outputFd_);
    closeFd(wakeRead_);
    closeFd(wakeWrite_);
}

void TunnelProcess::reapGuardian(bool block) {
    if (reaped_ || guardianPid_ <= 0) return;
    int status = 0;
    pid_t ended;
    while ((ended = waitpid(guardianPid_, &status, block ? 0 : WNOHANG)) == -1 && errno == EINTR) {
    }
    if (ended == guardianPid_) {
        reaped_ = true;
        exitCode_ = exitCodeOf(status);
    } else if (ended == -1) {
        reaped_ = true;  // not ours to wait for any more (ECHILD)
    }
}

std::optional<int> TunnelProcess::exitCode() {
    std::lock_guard lock(mutex_);
    reapGuardian(false);
    if (!reaped_) return std::nullopt;
    return exitCode_.value_or(255);
}

TunnelProcess::ReadStatus TunnelProcess::readLine(std::string& line,
                                                  std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        const auto end = pending_.find('\n');
        if (end != std::string::npos || pending_.size() >= MAX_LINE_BYTES ||
            (outputClosed_ && !pending_.empty())) {
            const std::size_t length =
                std::min({end == std::string::npos ? pending_.size() : end, MAX_LINE_BYTES});
            line = pending_.substr(0, length);
            pending_.erase(0, end == length ? length + 1 : length);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return ReadStatus::LINE;
        }
        if (outputClosed_) return ReadStatus::END;

        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ReadStatus::TIMEOUT;
        pollfd fds[2] = {{outputFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        const int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw RuntimeError(std::string("poll: ") + std::strerror(errno));
        }
        if (fds[1].revents) {
            while (read(wakeRead_, buffer, sizeof buffer) > 0) {
            }
            return ReadStatus::WOKEN;
        }
        if (!fds[0].revents) continue;
        const ssize_t got = read(outputFd_, buffer, sizeof buffer);
        if (got > 0) {
            pending_.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            outputClosed_ = true;
        } else if (errno != EAGAIN && errno != EINTR) {
            throw RuntimeError(std::string("read: ") + std::strerror(errno));
        }
    }
}

void TunnelProcess::wake() {
    const char signal = 1;
    if (wakeWrite_ < 0) return;
    const ssize_t written = write(wakeWrite_, &signal, 1);
    (void)written;  // a full pipe already holds a wake-up
}

void TunnelProcess::terminate() {
    {
        std::lock_guard lock(mutex_);
        if (reaped_) return;
        closeFd(stopFd_);
    }
    const auto deadline = std::chrono::steady_clock::now() + grace_ + GUARDIAN_MARGIN;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(mutex_);
            reapGuardian(false);
            if (reaped_) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard lock(mutex_);
    if (reaped_) return;
    // The guardian did not finish in time: end the group and the guardian here.
    if (programPid_ > 0) kill(-programPid_, SIGKILL);
    kill(guardianPid_, SIGKILL);
    reapGuardian(true);
}

}  // namespace pwg::tunnels::detail
