#include "bases/Kernel/Platform.hpp"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace pwg {

std::filesystem::path applicationDirectory() {
    static const std::filesystem::path directory = [] {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return std::filesystem::current_path();
        return exe.parent_path();
    }();
    return directory;
}

namespace {
std::string processorName() {
    // uname's processor field is rarely filled on Linux; the CPU model from
    // /proc/cpuinfo is what the user recognises, and it may be empty.
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0) {
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                auto value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(" \t"));
                return value;
            }
        }
    }
    return {};
}
}  // namespace

// Found once a run: the processor's name means reading /proc/cpuinfo,
// whose size grows with the number of processors.
SystemInfo systemInfo() {
    static const SystemInfo found = [] {
        SystemInfo info;
        struct utsname names {};
        if (uname(&names) == 0) {
            info.system = names.sysname;
            info.release = names.release;
            info.version = names.version;
            info.machine = names.machine;
        }
        info.processor = processorName();
        return info;
    }();
    return found;
}

std::optional<std::filesystem::path> homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/')
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

}  // namespace pwg
