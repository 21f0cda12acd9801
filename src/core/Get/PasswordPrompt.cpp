/*
 * Reads one password line from standard input by polling it together with the interrupt wake
 * descriptor, so Ctrl+C is noticed while waiting. On a terminal, echo is switched off by NoEcho
 * for the whole call and the prompt goes to standard error. Input is read one byte at a time, so
 * nothing past the newline is taken from standard input.
 */
#include "core/Get/PasswordPrompt.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Interrupt.hpp"
#include "bases/Kernel/Output.hpp"

namespace pwg::get {

namespace {

// Bytes beyond this length are still read but dropped, so an overlong line ends at its newline
// with the password truncated to 4096 bytes.
constexpr std::size_t MAX_PASSWORD = 4096;

// Turns the terminal's echo off for one scope.
class NoEcho {
  public:
    // If the settings cannot be read or set, active_ stays false and the destructor restores
    // nothing. ECHONL keeps the Enter key's newline visible so the cursor leaves the prompt line.
    NoEcho() {
        if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    ~NoEcho() {
        // TCSADRAIN restores the settings after pending output is written, whereas the TCSAFLUSH
        // used to silence echo discards typed-ahead input.
        if (active_) ::tcsetattr(STDIN_FILENO, TCSADRAIN, &saved_);
    }
    NoEcho(const NoEcho&) = delete;
    NoEcho& operator=(const NoEcho&) = delete;

  private:
    termios saved_{};
    bool active_ = false;
};

}  // namespace

std::optional<std::string> askPassword(const std::string& prompt) {
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    std::optional<NoEcho> noEcho;
    if (terminal) {
        // Echo goes off (dropping what was typed before) before the prompt
        // shows, so nothing typed after it is lost.
        noEcho.emplace();
        // The prompt goes where messages go, never into a file on standard output.
        std::lock_guard lock(outputMutex());
        std::fputs(prompt.c_str(), stderr);
        std::fflush(stderr);
    }
    std::string line;
    bool gotAny = false;
    while (true) {
        interrupt::raiseIfRequested();
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {interrupt::wakeFd(), POLLIN, 0}};
        // The 200 ms timeout brings the loop back to raiseIfRequested regularly. When wakeFd() is
        // negative, only standard input is polled.
        const int ready = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, 200);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw OSError(std::string("Cannot read the password: ") + std::strerror(errno));
        }
        if (!fds[0].revents) continue;
        char c = 0;
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw OSError(std::string("Cannot read the password: ") + std::strerror(errno));
        }
        // End of input answers nothing only when no byte at all came. A final line without a
        // newline is still returned, and a lone "\n" gives an empty password, not nothing.
        if (got == 0) {
            if (!gotAny) return std::nullopt;
            return line;
        }
        gotAny = true;
        if (c == '\n') {
            // Strips the carriage return of a CRLF line.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (line.size() < MAX_PASSWORD) line += c;
    }
}

}  // namespace pwg::get
