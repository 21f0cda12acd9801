#pragma once
// Where the program keeps its per-user files (credentials, tunnel
// configuration) and where it looks for them.
#include <filesystem>
#include <optional>
#include <string>

#include "bases/Kernel/Logger.hpp"
#include "bases/Kernel/Singleton.hpp"

namespace pwg {

enum class Location { CURRENT, HOME, PLATFORM };

// "current", "home", "platform"
const char* toString(Location location);

class StorageLocator : public Singleton<StorageLocator> {
public:
    void initialize(std::string appName = "parcelwing");

    const std::string& appName() const { return appName_; }
    const std::filesystem::path& homeDir() const { return homeDir_; }
    const std::filesystem::path& platformDir() const { return platformDir_; }
    std::filesystem::path currentDir() const;
    // PWG_STORAGE_LOCATION when it names an existing directory.
    std::optional<std::filesystem::path> environmentOverride() const;

    std::filesystem::path ensureStorageDir(std::optional<Location> prefer = std::nullopt) const;
    std::filesystem::path findStorage(const std::string& filename,
                                      std::optional<Location> prefer = std::nullopt) const;
    std::filesystem::path findConfig(const std::string& filename,
                                     std::optional<Location> prefer = std::nullopt) const {
        return findStorage(filename, prefer);
    }

    // The directories for another platform name (what the platform
    // directory would be on "Windows", "Darwin" or anything else).
    static std::filesystem::path platformDirFor(const std::string& platform,
                                                const std::filesystem::path& home,
                                                const std::string& appName);

private:
    friend class Singleton<StorageLocator>;
    StorageLocator();

    std::string appName_;
    std::filesystem::path homeDir_;
    std::filesystem::path platformDir_;
    Logger logger_;
};

}  // namespace pwg
