#include "bases/Settings/SettingsGetter.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "bases/Kernel/Platform.hpp"

namespace fs = std::filesystem;

namespace pwg {

namespace {
constexpr const char* BUILD_TREE_MARKER = "pwg-build-tree";
constexpr const char* SYSTEM_CERTIFICATE_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

bool isUnder(const fs::path& path, const fs::path& root) {
    auto rel = path.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
}
}  // namespace

const char* toString(ExecutionMode mode) {
    switch (mode) {
        case ExecutionMode::DEVELOPMENT: return "DEVELOPMENT";
        case ExecutionMode::COSMOPOLITAN_LIBC: return "COSMOPOLITAN_LIBC";
        case ExecutionMode::EXECUTABLE: return "EXECUTABLE";
    }
    return "DEVELOPMENT";
}

SettingsGetter::SettingsGetter() : logger_(getLogger("Settings")) {}

SettingsGetter& SettingsGetter::getInstance() {
    if (!hasInstance()) throw RuntimeError("Get SettingsGetter before initialized it.");
    return instance();
}

void SettingsGetter::initialize(ExecutionMode exeMode, std::optional<fs::path> baseDir,
                                fs::path staticRoot, std::optional<std::string> platform) {
    exeMode_ = exeMode;
    baseDir_ = std::move(baseDir);
    staticRoot_ = std::move(staticRoot);
    platform_ = std::move(platform);
    featureManager_.reset();
    addonsManager_ = &AddonsManager::getInstance();
    addonsManager_->loadAllAddons();
}

std::optional<fs::path> SettingsGetter::which(const std::string& name) const {
    if (name.empty()) return std::nullopt;
    std::string searched = name;
    if (isRunOnCosmopolitanLibc() && isWindows() &&
        !(searched.size() >= 4 && searched.compare(searched.size() - 4, 4, ".exe") == 0))
        searched += ".exe";
    // Only absolute places count: an empty or relative entry (or a relative
    // name with a slash) would run whatever program the current folder holds.
    if (searched.find('/') != std::string::npos) {
        std::error_code ec;
        if (searched.front() == '/' && ::access(searched.c_str(), X_OK) == 0 &&
            !fs::is_directory(searched, ec))
            return fs::path(searched);
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::stringstream entries(path ? path : "");
    std::string directory;
    while (std::getline(entries, directory, ':')) {
        if (directory.empty() || directory.front() != '/') continue;
        fs::path candidate = fs::path(directory) / searched;
        std::error_code ec;
        if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate, ec))
            return fs::absolute(candidate);
    }
    return std::nullopt;
}

bool SettingsGetter::hasSupport(const std::string& addonName) const {
    return addonsManager_ && addonsManager_->isAddonLoaded(addonName);
}

// The window opens only when it is asked for: pwg with no arguments (as its
// launcher starts it) or with --gui. Anything typed on the command line runs
// there, so no argument is ever dropped for an empty window.
bool SettingsGetter::isCLIMode() const {
    bool windowAsked = rawArguments_.empty();
    for (const auto& argument : rawArguments_) {
        if (argument == "--cli") return true;
        if (argument == "--gui") windowAsked = true;
    }
    return !windowAsked || !hasGUISupport();
}

FeatureManager& SettingsGetter::getFeatureManager() {
    if (featureManager_) return *featureManager_;
    if (hasFeaturesSupport()) {
        const auto* features = addonsManager_->getAddonInterface<FeaturesAddonInterface>("Features");
        const FeatureManagerFactory* factory = features ? &features->createFeatureManager : nullptr;
        if (factory && *factory) {
            if (auto manager = (*factory)(*this)) {
                featureManager_ = std::move(manager);
                return *featureManager_;
            }
            logger_.warning("Error creating FeatureManager");
        }
    }
    // The fall-back is a singleton of its own; hold it without owning it.
    featureManager_ = std::shared_ptr<FeatureManager>(std::shared_ptr<FeatureManager>{},
                                                      &DummyFeatureManager::getInstance());
    return *featureManager_;
}

std::shared_ptr<APIHandler> SettingsGetter::getAPIHandler(const std::string& apiType,
                                                          const APIHandlerOptions& options) const {
    if (hasSupport("API")) {
        const auto* api = addonsManager_->getAddonInterface<APIAddonInterface>("API");
        if (api && api->createAPIHandler) return api->createAPIHandler(apiType, options);
    }
    return std::make_shared<DummyAPIHandler>();
}

StartupFacts detectStartupFacts(const fs::path& applicationDir, const std::string& systemVersion) {
    StartupFacts facts;
    const fs::path prefix = applicationDir.parent_path();
    facts.addonsDir = prefix / "lib" / "parcelwing" / "addons";
    std::error_code ec;
    const bool buildTree = fs::exists(applicationDir / BUILD_TREE_MARKER, ec);
    const fs::path installedData = prefix / "share" / "parcelwing";

    if (!buildTree && fs::is_directory(installedData / "static", ec)) {
        facts.exeMode = ExecutionMode::EXECUTABLE;
        facts.baseDir = installedData;
#if defined(__linux__)
        facts.setCertificateBundle = true;
#endif
        return facts;
    }
    if (isUnder(applicationDir, "/zip") || systemVersion.find("Cosmopolitan") != std::string::npos) {
        facts.exeMode = ExecutionMode::COSMOPOLITAN_LIBC;
        facts.baseDir = isUnder(applicationDir, "/zip") ? fs::path("/zip") : applicationDir;
        return facts;
    }
    facts.exeMode = ExecutionMode::DEVELOPMENT;
    facts.baseDir = applicationDir;
    if (buildTree) {
        std::ifstream marker(applicationDir / BUILD_TREE_MARKER);
        std::string sourceDir;
        if (std::getline(marker, sourceDir) && !sourceDir.empty()) facts.baseDir = sourceDir;
    }
    return facts;
}

SettingsGetter& setupSettings(const Logger& logger, std::vector<std::string> rawArguments) {
    const SystemInfo info = systemInfo();
    const StartupFacts facts = detectStartupFacts(applicationDirectory(), info.version);
    // An installed program trusts the system's certificate bundle; a bundle
    // the user chose with SSL_CERT_FILE is kept.
    if (facts.setCertificateBundle && !std::getenv("SSL_CERT_FILE"))
        ::setenv("SSL_CERT_FILE", SYSTEM_CERTIFICATE_BUNDLE, 1);
    logger.debug(std::string("Execution mode: ") + toString(facts.exeMode) +
                 ", base directory: " + facts.baseDir.string());

    auto& addons = AddonsManager::getInstance();
    if (addons.searchPath().empty()) addons.setSearchPath({facts.addonsDir});
    auto& settings = SettingsGetter::instance(facts.exeMode, facts.baseDir,
                                              facts.baseDir / DEFAULT_STATIC_ROOT, info.system);
    settings.setRawArguments(std::move(rawArguments));
    return settings;
}

}  // namespace pwg
