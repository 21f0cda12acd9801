#include "bases/Kernel/StorageLocator.hpp"

#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "bases/Kernel/Platform.hpp"

namespace fs = std::filesystem;

namespace pwg {

namespace {
constexpr const char* WRITE_TEST_FILE = ".write_test";

std::string platformName() {
#if defined(_WIN32)
    return "Windows";
#elif defined(__APPLE__)
    return "Darwin";
#else
    return systemInfo().system;
#endif
}
}  // namespace

const char* toString(Location location) {
    switch (location) {
        case Location::CURRENT: return "current";
        case Location::HOME: return "home";
        case Location::PLATFORM: return "platform";
    }
    return "home";
}

StorageLocator::StorageLocator() : logger_(getLogger("StorageLocator")) {}

fs::path StorageLocator::platformDirFor(const std::string& platform, const fs::path& home,
                                        const std::string& appName) {
    if (platform == "Windows") {
        const char* appData = std::getenv("APPDATA");
        fs::path base = appData && *appData ? fs::path(appData) : home;
        return base / appName;
    }
    if (platform == "Darwin") return home / "Library" / "Application Support" / appName;
    return home / ".config" / appName;
}

void StorageLocator::initialize(std::string appName) {
    appName_ = std::move(appName);
    const fs::path home = homeDirectory();
    homeDir_ = home / ("." + appName_);
    platformDir_ = platformDirFor(platformName(), home, appName_);
}

fs::path StorageLocator::currentDir() const {
    std::error_code ec;
    auto current = fs::current_path(ec);
    return ec ? fs::path(".") : fs::absolute(current);
}

std::optional<fs::path> StorageLocator::environmentOverride() const {
    const char* value = std::getenv("PWG_STORAGE_LOCATION");
    if (!value || !*value) return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(value, ec)) return std::nullopt;
    return fs::path(value);
}

fs::path StorageLocator::ensureStorageDir(std::optional<Location> prefer) const {
    std::vector<fs::path> candidates;
    if (auto override = environmentOverride()) {
        logger_.info("Using PWG_STORAGE_LOCATION environment override: " + override->string());
        candidates = {*override};
    } else if (prefer == Location::PLATFORM) {
        candidates = {platformDir_, homeDir_, currentDir()};
    } else if (prefer == Location::CURRENT) {
        candidates = {currentDir(), homeDir_, platformDir_};
    } else {
        candidates = {homeDir_, platformDir_, currentDir()};
    }

    for (const auto& directory : candidates) {
        const fs::path testFile = directory / WRITE_TEST_FILE;
        bool usable = false;
        std::string failure;
        std::error_code ec;
        fs::create_directories(directory, ec);
        if (ec) {
            failure = ec.message();
        } else {
            errno = 0;
            std::ofstream out(testFile, std::ios::binary | std::ios::trunc);
            if (out && (out << "test") && out.flush()) usable = true;
            else failure = std::string(std::strerror(errno ? errno : EACCES)) + ": '" +
                           testFile.string() + "'";
        }
        fs::remove(testFile, ec);
        if (usable) return directory;
        logger_.warning("Unable to use " + directory.string() + " as storage directory => " +
                        failure + ".");
    }
    return currentDir();
}

fs::path StorageLocator::findStorage(const std::string& filename,
                                     std::optional<Location> prefer) const {
    std::error_code ec;
    const auto override = environmentOverride();
    if (override && fs::exists(*override / filename, ec)) return *override / filename;

    const std::vector<std::pair<Location, fs::path>> places = {
        {Location::CURRENT, currentDir() / filename},
        {Location::HOME, homeDir_ / filename},
        {Location::PLATFORM, platformDir_ / filename},
    };
    if (prefer) {
        for (const auto& [location, path] : places)
            if (location == *prefer && fs::exists(path, ec)) return path;
    }
    for (const auto& [location, path] : places)
        if (fs::exists(path, ec)) return path;
    return override ? *override / filename : homeDir_ / filename;
}

}  // namespace pwg
