#include "addons/auth/detail/UserAgent.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Interrupt.hpp"
#include "bases/Kernel/Output.hpp"

extern char** environ;

namespace pwg::auth {

namespace {

constexpr std::size_t MAX_LINE = 4096;

std::vector<std::string> splitOn(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : text) {
        if (c == separator) {
            parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    parts.push_back(current);
    return parts;
}

// Words of one BROWSER entry, split at blanks, with the URL put in.
std::vector<std::string> commandFor(const std::string& entry, const std::string& url) {
    std::vector<std::string> words;
    bool hasPlaceholder = false;
    for (auto& word : splitOn(entry, ' ')) {
        if (word.empty()) continue;
        if (auto at = word.find("%s"); at != std::string::npos) {
            word.replace(at, 2, url);
            hasPlaceholder = true;
        }
        words.push_back(word);
    }
    if (!words.empty() && !hasPlaceholder) words.push_back(url);
    return words;
}

// Starts the program; the process is reaped by a detached thread so that it
// never lingers as a zombie and never holds the program up. A quiet opener
// writes nothing on the terminal: the login prints the address itself, and
// an opener's complaints about a missing browser only hide it.
bool spawn(const std::vector<std::string>& words, bool quiet, std::string& failure) {
    std::vector<char*> argv;
    for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        failure = words.front() + ": " + std::strerror(rc);
        return false;
    }
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

bool hasDesktop() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> readLine(const std::string& prompt) {
    // A terminal echoes the line and its end; typed-ahead input does not, so
    // the line end is written here to keep the next line off the prompt's.
    struct EndLine {
        bool inputEnded = false;
        ~EndLine() {
            if (inputEnded || !::isatty(STDIN_FILENO)) flushPrint();
        }
    } endLine;
    {
        std::lock_guard lock(outputMutex());
        std::fputs(prompt.c_str(), stdout);
        std::fflush(stdout);
    }
    std::string line;
    while (true) {
        interrupt::raiseIfRequested();
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {interrupt::wakeFd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, 200);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw OSError(std::string("Cannot read from the terminal: ") + std::strerror(errno));
        }
        if (fds[1].revents) interrupt::raiseIfRequested();
        if (!fds[0].revents) continue;
        char c = 0;
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw OSError(std::string("Cannot read from the terminal: ") + std::strerror(errno));
        }
        if (got == 0) {
            endLine.inputEnded = true;
            if (line.empty()) return std::nullopt;
            return line;
        }
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (line.size() < MAX_LINE) line += c;
    }
}

void openBrowser(const std::string& url) {
    const char* browser = std::getenv("BROWSER");
    if (browser && *browser) {
        // The user's own choice runs as they set it up, terminal included.
        std::string failure = "no browser is configured";
        for (const auto& entry : splitOn(browser, ':')) {
            const auto words = commandFor(entry, url);
            if (!words.empty() && spawn(words, false, failure)) return;
        }
        throw RuntimeError(failure);
    }
    // Without a desktop, xdg-open would only fail or start a text browser
    // that fights the login over the terminal.
    if (!hasDesktop()) throw RuntimeError("no browser is configured and there is no display");
    std::string failure;
    if (!spawn({"xdg-open", url}, true, failure)) throw RuntimeError(failure);
}

}  // namespace pwg::auth
