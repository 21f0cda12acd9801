#pragma once
// A tunnel program as a child process that can always be ended together with
// everything it started.
//
// The program runs in a process group of its own, so Ctrl+C at the terminal
// reaches only pwg, which then ends the group in an orderly way. Between pwg
// and the program sits a small guardian process (a fork of pwg that runs no
// program code): it adopts the program's orphaned children, and when pwg asks
// it to, or when pwg itself is gone however it ended, it sends the group
// SIGTERM, waits the grace period, sends SIGKILL and reaps everything. When
// the program ends on its own, the guardian ends the rest of its group the
// same way and then exits with the program's exit code.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pwg::tunnels::detail {

class TunnelProcess {
  public:
    // Longest line handed out at once; a longer one comes in pieces, so a
    // program that never ends a line cannot make pwg hold more than this.
    static constexpr std::size_t MAX_LINE_BYTES = 16 * 1024;

    enum class ReadStatus {
        LINE,     // a line (without its line end) is in `line`
        END,      // the output is closed: the program and its children are done with it
        TIMEOUT,  // nothing within the time given
        WOKEN,    // wake() was called
    };

    // Starts `arguments` (the first a full path to the program) with this
    // process's environment, standard input from /dev/null, and standard
    // output and standard error together in one pipe. RuntimeError when the
    // processes cannot be created.
    static std::unique_ptr<TunnelProcess> start(const std::vector<std::string>& arguments,
                                                std::chrono::milliseconds grace);

    // Ends the program (terminate) when it still runs.
    ~TunnelProcess();
    TunnelProcess(const TunnelProcess&) = delete;
    TunnelProcess& operator=(const TunnelProcess&) = delete;

    // The program's exit code once it has ended (128 + the signal number when
    // a signal ended it), nothing while it runs. Does not block.
    std::optional<int> exitCode();

    // Waits up to `timeout` for the next line of output. Only one thread reads.
    ReadStatus readLine(std::string& line, std::chrono::milliseconds timeout);

    // Makes a readLine that waits now, or the next one, return WOKEN.
    void wake();

    // Ends the program and every process of its group: SIGTERM, the grace
    // period, SIGKILL; all are reaped before this returns. Safe to call from
    // any thread and more than once.
    void terminate();

    // The program's process id, which is also its process group's id.
    pid_t pid() const { return programPid_; }

  private:
    TunnelProcess() = default;
    void reapGuardian(bool block);

    pid_t guardianPid_ = -1;
    pid_t programPid_ = -1;
    int outputFd_ = -1;
    int stopFd_ = -1;  // closing it tells the guardian to end the group
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::chrono::milliseconds grace_{0};
    std::string pending_;  // output read but not yet handed out
    bool outputClosed_ = false;

    std::mutex mutex_;  // guards the fields below
    std::optional<int> exitCode_;
    bool reaped_ = false;
};

}  // namespace pwg::tunnels::detail
