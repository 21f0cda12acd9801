#pragma once
// Facts about the running program and system that the kernel needs before
// the settings exist.
#include <filesystem>
#include <string>

namespace pwg {

// The directory that holds the program's own executable.
std::filesystem::path applicationDirectory();

struct SystemInfo {
    std::string system;    // "Linux", "Darwin", "Windows", ...
    std::string release;
    std::string version;
    std::string machine;
    std::string processor; // may be empty
};
SystemInfo systemInfo();

// The user's home directory ($HOME, else the password database).
std::filesystem::path homeDirectory();

}  // namespace pwg
