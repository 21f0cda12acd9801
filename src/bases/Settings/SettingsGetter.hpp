#pragma once
// The process-wide settings: how the program was started, where its data
// files lie, which addons loaded, command-line or window mode, and which
// feature manager and API client to use. Created once by setupSettings.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bases/Kernel/AddonsManager.hpp"
#include "bases/Kernel/Logger.hpp"
#include "bases/Kernel/Singleton.hpp"
#include "bases/Settings/APIHandler.hpp"
#include "bases/Settings/APIHandlerOptions.hpp"
#include "bases/Settings/Constants.hpp"
#include "bases/Settings/FeatureManager.hpp"

namespace pwg {

enum class ExecutionMode { DEVELOPMENT = 1, COSMOPOLITAN_LIBC = 2, EXECUTABLE = 3 };

const char* toString(ExecutionMode mode);

class SettingsGetter : public Singleton<SettingsGetter> {
public:
    // Never created on demand: RuntimeError "Get SettingsGetter before initialized it."
    static SettingsGetter& getInstance();

    void initialize(ExecutionMode exeMode = ExecutionMode::DEVELOPMENT,
                    std::optional<std::filesystem::path> baseDir = std::nullopt,
                    std::filesystem::path staticRoot = DEFAULT_STATIC_ROOT,
                    std::optional<std::string> platform = std::nullopt);

    ExecutionMode exeMode() const { return exeMode_; }
    const std::optional<std::filesystem::path>& baseDir() const { return baseDir_; }
    const std::filesystem::path& staticRoot() const { return staticRoot_; }
    const std::optional<std::string>& platform() const { return platform_; }

    bool isRunOnExecutable() const { return exeMode_ == ExecutionMode::EXECUTABLE; }
    bool isRunOnCosmopolitanLibc() const { return exeMode_ == ExecutionMode::COSMOPOLITAN_LIBC; }
    bool isRunOnDevelopment() const { return exeMode_ == ExecutionMode::DEVELOPMENT; }
    bool isWindows() const { return platform_ == "Windows"; }
    bool isLinux() const { return platform_ == "Linux"; }
    bool isDarwin() const { return platform_ == "Darwin"; }

    // Full path of an executable found in an absolute PATH entry (a name
    // with a slash must be an absolute path), or nothing. Empty and relative
    // entries are skipped: they mean the current folder.
    std::optional<std::filesystem::path> which(const std::string& name) const;

    bool hasSupport(const std::string& addonName) const;
    bool hasGUISupport() const { return hasSupport("GUI"); }
    bool hasUploadSupport() const { return hasSupport("Upload"); }
    bool hasFeaturesSupport() const { return hasSupport("Features"); }
    bool hasTunnelsSupport() const { return hasSupport("Tunnels"); }

    // --cli among the raw arguments, or no window addon.
    bool isCLIMode() const;
    void setRawArguments(std::vector<std::string> arguments) { rawArguments_ = std::move(arguments); }
    const std::vector<std::string>& rawArguments() const { return rawArguments_; }

    FeatureManager& getFeatureManager();
    std::shared_ptr<APIHandler> getAPIHandler(const std::string& apiType = "default",
                                              const APIHandlerOptions& options = {}) const;

    AddonsManager& addonsManager() const { return *addonsManager_; }

private:
    friend class Singleton<SettingsGetter>;
    SettingsGetter();

    ExecutionMode exeMode_ = ExecutionMode::DEVELOPMENT;
    std::optional<std::filesystem::path> baseDir_;
    std::filesystem::path staticRoot_;
    std::optional<std::string> platform_;
    std::vector<std::string> rawArguments_;
    std::shared_ptr<FeatureManager> featureManager_;
    AddonsManager* addonsManager_ = nullptr;
    Logger logger_;
};

// The start-up facts of this program's packaging.
struct StartupFacts {
    ExecutionMode exeMode = ExecutionMode::DEVELOPMENT;
    std::filesystem::path baseDir;
    std::filesystem::path addonsDir;
    bool setCertificateBundle = false;  // point SSL_CERT_FILE at the system bundle
};

// Decides the facts from where the executable lies:
// - build tree (a "pwg-build-tree" marker beside the executable naming the
//   source directory): DEVELOPMENT, base directory = source directory;
// - executable or runtime under "/zip", or "Cosmopolitan" in the system
//   version: COSMOPOLITAN_LIBC;
// - otherwise an installed or relocatable package: EXECUTABLE, base
//   directory = {prefix}/share/parcelwing.
StartupFacts detectStartupFacts(const std::filesystem::path& applicationDir,
                                const std::string& systemVersion);

// Determines the facts, creates the settings (which loads the addons) and
// answers them. `rawArguments` are the command-line words after the program name.
SettingsGetter& setupSettings(const Logger& logger, std::vector<std::string> rawArguments = {});

}  // namespace pwg
