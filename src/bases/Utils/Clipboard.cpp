#include "bases/Utils/Clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Logger.hpp"
#include "bases/Kernel/Output.hpp"

extern char** environ;

namespace pwg {

namespace {

// How long a clipboard tool may take to take the text and exit. X11 tools
// fork a keeper that serves the selection and exit at once; a tool still
// running after this is stuck and is ended.
constexpr std::chrono::seconds TOOL_TIMEOUT{2};

struct ClipboardTool {
    std::vector<std::string> argv;
};

[[maybe_unused]] bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

std::vector<ClipboardTool> clipboardTools() {
#if defined(__APPLE__)
    // The system's pbcopy, even when a user's PATH puts another one first.
    std::string path = "/usr/bin";
    if (const char* current = std::getenv("PATH"); current && *current)
        path += ":" + std::string(current);
    ::setenv("PATH", path.c_str(), 1);
    return {{{"pbcopy"}}};
#elif defined(_WIN32)
    return {{{"clip.exe"}}};
#else
    // A Wayland session usually runs X programs too (Xwayland sets DISPLAY):
    // when wl-copy is missing or fails there, the X tools still reach a
    // clipboard the user can paste from.
    std::vector<ClipboardTool> tools;
    if (isSet("WAYLAND_DISPLAY")) tools.push_back({{"wl-copy"}});
    if (isSet("DISPLAY")) {
        tools.push_back({{"xclip", "-selection", "clipboard"}});
        tools.push_back({{"xsel", "--clipboard", "--input"}});
    }
    return tools;
#endif
}

std::string errnoText(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

class SpawnSetup {
  public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// Starts the tool with the text on its standard input. Its output goes to
// /dev/null, so the selection keeper it leaves behind holds none of our
// descriptors (a keeper holding our stdout pipe would keep whoever reads it
// waiting); it runs in a session of its own, so Ctrl+C in our terminal does
// not take the copied link away.
pid_t spawnTool(const ClipboardTool& tool, int input) {
    SpawnSetup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, input, STDIN_FILENO);
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

    sigset_t noSignals;
    sigemptyset(&noSignals);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&setup.attributes, &noSignals);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setflags(&setup.attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

    std::vector<char*> argv;
    for (const auto& word : tool.argv) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int error =
        posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
    if (error != 0) throw OSError(errnoText("Cannot run " + tool.argv[0], error));
    return pid;
}

// Writes the whole text unless the tool stops reading or the deadline passes.
void feed(int fd, const std::string& text, std::chrono::steady_clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd entry{fd, POLLOUT, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n =
            ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return;  // the tool closed its input; its exit status tells the rest
        }
        sent += static_cast<std::size_t>(n);
    }
}

// The tool's exit status, or nothing when it is still running at the deadline.
std::optional<int> waitForExit(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) return status;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void runTool(const ClipboardTool& tool, const std::string& text) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw OSError(errnoText("Cannot open a channel to " + tool.argv[0], errno));
    }
    Descriptor ours(ends[0]);
    Descriptor theirs(ends[1]);

    const pid_t pid = spawnTool(tool, theirs.get());
    theirs.reset();
    const auto deadline = std::chrono::steady_clock::now() + TOOL_TIMEOUT;
    feed(ours.get(), text, deadline);
    ours.reset();

    const auto status = waitForExit(pid, deadline);
    if (!status) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        throw TimeoutError(tool.argv[0] + " did not finish within " +
                           std::to_string(TOOL_TIMEOUT.count()) + " seconds");
    }
    if (WIFSIGNALED(*status)) {
        throw OSError(tool.argv[0] + " ended by signal " + std::to_string(WTERMSIG(*status)));
    }
    if (WEXITSTATUS(*status) != 0) {
        throw OSError(tool.argv[0] + " exited with status " + std::to_string(WEXITSTATUS(*status)));
    }
}

void copyWithPlatformTool(const std::string& text) {
    const auto tools = clipboardTools();
    if (tools.empty())
        throw OSError("No clipboard is available (neither DISPLAY nor WAYLAND_DISPLAY is set)");
    // Each tool stands in for the one before it when that one is missing or
    // fails; the last failure is the one reported.
    std::exception_ptr lastError;
    for (const auto& tool : tools) {
        try {
            runTool(tool, text);
            return;
        } catch (const OSError&) {
            lastError = std::current_exception();
        }
    }
    std::rethrow_exception(lastError);
}

}  // namespace

void copy2Clipboard(const std::string& text) {
    if (text.empty()) return;
    try {
        copyWithPlatformTool(text);
        flushPrint("The link has been copied to the clipboard.");
    } catch (const std::exception& e) {
        getLogger("Utils").exception(std::string("Clipboard error: ") + e.what(), e);
    }
}

}  // namespace pwg
