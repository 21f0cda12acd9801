#include "support/UtilsXvfb.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace pwg::test {

namespace {

constexpr int DISPLAY_FD = 3;

std::string readProcFile(pid_t pid, const char* name) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

bool isRunning(pid_t pid) {
    const std::string stat = readProcFile(pid, "stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace

UtilsXvfb::UtilsXvfb() {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");

    // Xvfb chooses a free display itself and writes its number to -displayfd.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], DISPLAY_FD);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, DISPLAY_FD + 1);
    const std::string fd = std::to_string(DISPLAY_FD);
    std::array<const char*, 9> argv = {"Xvfb",    "-displayfd", fd.c_str(),   "-nolisten", "tcp",
                                       "-screen", "0",          "320x240x24", nullptr};
    const int error = posix_spawnp(&pid_, "Xvfb", &actions, nullptr,
                                   const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (error != 0) {
        ::close(ends[0]);
        throw std::runtime_error("cannot start Xvfb");
    }

    std::string number;
    pollfd entry{ends[0], POLLIN, 0};
    while (::poll(&entry, 1, 10000) > 0) {
        char c = 0;
        if (::read(ends[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    ::close(ends[0]);
    if (number.empty()) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("Xvfb did not report its display");
    }
    display_ = ":" + number;
}

UtilsXvfb::~UtilsXvfb() {
    for (const char* name : {"xclip", "xsel"}) {
        for (pid_t keeper : processesOnDisplay(name)) ::kill(keeper, SIGTERM);
    }
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

std::vector<pid_t> UtilsXvfb::processesOnDisplay(const std::string& name) const {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    const std::string wanted = "DISPLAY=" + display_;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        if (readProcFile(pid, "comm") != name + "\n" || !isRunning(pid)) continue;
        std::stringstream environment(readProcFile(pid, "environ"));
        for (std::string variable; std::getline(environment, variable, '\0');) {
            if (variable == wanted) {
                found.push_back(pid);
                break;
            }
        }
    }
    ::closedir(proc);
    return found;
}

std::string commandOutput(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return output;
    std::array<char, 4096> buffer{};
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
        output.append(buffer.data(), n);
    }
    ::pclose(pipe);
    return output;
}

}  // namespace pwg::test
