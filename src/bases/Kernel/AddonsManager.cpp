/*
 * Sets up and loads addons by name, either from setup functions registered in-process or from
 * "<name>.so" modules in the search path. loadAddon runs setUpUnit, which finds the setup function
 * and calls it on a fresh AddonUnit. setUpUnit then checks the interface it provided against any
 * expected type and version and stores that interface and its load entry. loadAddon then calls the
 * load entry and only after that records the name as loaded. On failure the name and message go to
 * failedAddons_ and the stored interface and load entry are dropped. Opened modules stay in
 * openModules_, so a reload reuses the open module.
 */
#include "bases/Kernel/AddonsManager.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "bases/Kernel/ModuleLoader.hpp"
#include "bases/Kernel/Output.hpp"
#include "pwg/AddonList.hpp"

namespace pwg {

namespace {

// An addon that provided an interface of another type or version: a module
// built for another version of the program.
class AddonMismatch : public ImportError {
  public:
    using ImportError::ImportError;
};

// Demangles through the C++ ABI and frees the buffer with std::free. If demangling fails, the raw
// name from type_info is returned.
std::string typeName(std::type_index type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? name.get() : type.name();
}

}  // namespace

// Only addons whose load() has already returned count. An addon must therefore come after those it
// requires in the enabled list.
void AddonUnit::require(const std::string& other, const std::string& message) const {
    if (!manager_.isAddonLoaded(other)) throw ImportError(message);
}

AddonsManager::AddonsManager() : logger_(getLogger("Kernel")) {}

// Clears only the loaded and failed lists; builtins, open modules and stored interfaces stay.
void AddonsManager::initialize() {
    loadedAddons_.clear();
    failedAddons_.clear();
}

std::vector<std::string> AddonsManager::getEnabledAddons() const {
    // An override wins even when empty, which then loads nothing. Passing nullopt to
    // setEnabledAddons restores ENABLED_ADDONS.
    if (enabledOverride_) return *enabledOverride_;
    return ENABLED_ADDONS;
}

void AddonsManager::setEnabledAddons(std::optional<std::vector<std::string>> names) {
    enabledOverride_ = std::move(names);
}

void AddonsManager::setSearchPath(std::vector<std::filesystem::path> directories) {
    searchPath_ = std::move(directories);
}

void AddonsManager::registerBuiltinAddon(const std::string& addonName, AddonSetupFunction setup) {
    // Registering a name again replaces its setup function.
    builtins_[addonName] = setup;
}

bool AddonsManager::isAddonLoaded(const std::string& addonName) const {
    return std::find(loadedAddons_.begin(), loadedAddons_.end(), addonName) != loadedAddons_.end();
}

// A builtin shadows any module file of the same name. Directories are tried in order, and an
// existing file that fails to open records its error and the search goes on.
AddonSetupFunction AddonsManager::findSetup(const std::string& addonName) {
    if (auto builtin = builtins_.find(addonName); builtin != builtins_.end())
        return builtin->second;

    auto open = openModules_.find(addonName);
    if (open == openModules_.end()) {
        std::optional<LoadedModule> module;
        std::string lastError = "No module named 'addons." + addonName + "'";
        for (const auto& directory : searchPath_) {
            const auto path = directory / (addonName + ".so");
            std::error_code ec;
            if (!std::filesystem::exists(path, ec)) continue;
            try {
                module.emplace(LoadedModule::open(path));
                break;
            } catch (const ImportError& e) {
                // The module is there but a library it needs is not.
                lastError = e.what();
            }
        }
        // The error is "No module named" when no file exists, otherwise the error from the last
        // file that failed to open.
        if (!module) throw ImportError(lastError);
        open = openModules_.emplace(addonName, std::move(*module)).first;
    }
    try {
        return open->second.entry<AddonSetupFunction>(PWG_ADDON_SETUP_SYMBOL);
    } catch (const ImportError&) {
        throw ImportError("Module 'addons." + addonName +
                          "' has no " PWG_ADDON_SETUP_SYMBOL " entry");
    }
}

void AddonsManager::checkInterface(const std::string& addonName,
                                   const ProvidedInterface& provided) const {
    const auto expected = expected_.find(addonName);
    // Without a registered expectation, any interface, or none, is accepted.
    if (expected == expected_.end()) return;
    const std::string prefix =
        "Addon " + addonName + " was built for another version of the program and is left out: ";
    const Expected& needed = expected->second;
    if (!provided.value)
        throw AddonMismatch(prefix + "it provides no interface, the program needs " +
                            typeName(needed.type));
    if (provided.type != needed.type)
        throw AddonMismatch(prefix + "it provides " + typeName(provided.type) +
                            ", the program needs " + typeName(needed.type));
    if (provided.version != needed.version)
        throw AddonMismatch(prefix + "it provides " + typeName(needed.type) + " version " +
                            std::to_string(provided.version) + ", the program needs version " +
                            std::to_string(needed.version));
}

// The setup function may throw ImportError for a missing need. The load entry is replaced or
// erased so that one from an earlier setup is never called.
void AddonsManager::setUpUnit(const std::string& addonName) {
    AddonSetupFunction setup = findSetup(addonName);
    AddonUnit unit(addonName, *this);
    setup(unit);
    checkInterface(addonName, unit.provided());
    interfaces_[addonName] = unit.provided();
    if (unit.load())
        loadEntries_[addonName] = unit.load();
    else
        loadEntries_.erase(addonName);
}

void AddonsManager::forget(const std::string& addonName) {
    interfaces_.erase(addonName);
    loadEntries_.erase(addonName);
}

bool AddonsManager::loadAddon(const std::string& addonName) {
    logger_.debug("Loading addon: " + addonName);
    try {
        setUpUnit(addonName);
        if (auto load = loadEntries_.find(addonName); load != loadEntries_.end()) {
            logger_.debug("Calling load() function for addon: " + addonName);
            load->second();
        } else {
            logger_.debug("Addon " + addonName +
                          " has no load() function, skipping initialization");
        }
        loadedAddons_.push_back(addonName);
        return true;
    } catch (const ImportError& e) {
        forget(addonName);
        logger_.warning("Could not import addon " + addonName + ": " + e.what());
        failedAddons_.emplace_back(addonName, e.what());
        // A missing addon is an ordinary set-up; a stale module is the
        // user's to fix, so it gets its line on the terminal.
        if (dynamic_cast<const AddonMismatch*>(&e)) flushPrintError(e.what());
        return false;
    } catch (const std::exception& e) {
        forget(addonName);
        logger_.exception("Error loading addon " + addonName + ": " + e.what(), e);
        failedAddons_.emplace_back(addonName, e.what());
        // Other exceptions are logged with their details and rethrown only when
        // raiseExceptionEnabled() says so.
        if (raiseExceptionEnabled()) throw;
        return false;
    }
}

void AddonsManager::loadAllAddons() {
    const auto names = getEnabledAddons();
    if (names.empty()) return;
    for (const auto& name : names) loadAddon(name);
    // failedAddons_ is not cleared here, so names from earlier calls are listed too, as in "['a',
    // 'b']".
    if (!failedAddons_.empty()) {
        std::string list = "[";
        for (std::size_t i = 0; i < failedAddons_.size(); ++i) {
            if (i) list += ", ";
            list += "'" + failedAddons_[i].first + "'";
        }
        logger_.warning("Failed to load addons: " + list + "]");
    }
}

// Gives null, with a warning, for an addon that has not loaded, and null for a loaded one that
// stored no interface.
const ProvidedInterface* AddonsManager::providedBy(const std::string& addonName) const {
    if (!isAddonLoaded(addonName)) {
        logger_.warning("Addon " + addonName + " is not loaded");
        return nullptr;
    }
    const auto it = interfaces_.find(addonName);
    return it == interfaces_.end() ? nullptr : &it->second;
}

// Clears the addon's earlier entries so a success or failure is not recorded twice. An exception
// rethrown by loadAddon is logged here and turned into false.
bool AddonsManager::reloadAddon(const std::string& addonName) {
    try {
        std::erase(loadedAddons_, addonName);
        const auto named = [&](const auto& pair) { return pair.first == addonName; };
        std::erase_if(failedAddons_, named);
        forget(addonName);
        return loadAddon(addonName);
    } catch (const std::exception& e) {
        logger_.error("Error reloading addon " + addonName + ": " + e.what());
        return false;
    }
}

// Clears the same two lists as initialize; nothing else is reset.
void AddonsManager::reset() {
    loadedAddons_.clear();
    failedAddons_.clear();
}

}  // namespace pwg
