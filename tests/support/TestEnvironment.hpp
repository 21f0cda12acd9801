#pragma once
// Small fixtures shared by the unit tests: environment variables and
// temporary directories that are put back when the scope ends.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pwg::test {

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// A fresh directory under the system's temporary directory, removed at scope end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Changes the working directory for one scope.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path& directory);
    ~ScopedCwd();

private:
    std::filesystem::path previous_;
};

// Writes `content` to `path` (creating parent directories).
void writeFile(const std::filesystem::path& path, const std::string& content);
std::string readFile(const std::filesystem::path& path);

// A loopback port that nothing listens on, for the given socket type
// (SOCK_STREAM or SOCK_DGRAM): taken from the kernel and let go at once.
std::uint16_t unusedLoopbackPort(int socketType);

}  // namespace pwg::test
