#pragma once
// Loads the optional parts of the program at start-up and hands out the
// interface each one provides. An addon that is missing, cannot be set up or
// was built for another interface is recorded with its error text; the
// program runs on without it.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "bases/Kernel/AddonUnit.hpp"
#include "bases/Kernel/Logger.hpp"
#include "bases/Kernel/ModuleLoader.hpp"
#include "bases/Kernel/Singleton.hpp"

namespace pwg {

class AddonsManager : public Singleton<AddonsManager> {
  public:
    void initialize();

    std::vector<std::string> getEnabledAddons() const;
    bool loadAddon(const std::string& addonName);
    void loadAllAddons();
    std::vector<std::string> getLoadedAddons() const { return loadedAddons_; }
    std::vector<std::pair<std::string, std::string>> getFailedAddons() const {
        return failedAddons_;
    }
    bool isAddonLoaded(const std::string& addonName) const;

    // The interface the named addon must provide: its struct and VERSION.
    // A module that provides another (or none) fails to load. For an addon
    // without one any interface is taken, and read back only as the type it
    // was provided as.
    template <class Interface>
    void expectInterface(const std::string& addonName) {
        expected_.insert_or_assign(addonName, Expected{typeid(Interface), Interface::VERSION});
    }
    // The interface of a loaded addon; null when the addon is not loaded
    // (with a warning) or provided none of this type.
    template <class Interface>
    const Interface* getAddonInterface(const std::string& addonName) const {
        const ProvidedInterface* provided = providedBy(addonName);
        if (!provided || provided->type != typeid(Interface) ||
            provided->version != Interface::VERSION)
            return nullptr;
        return static_cast<const Interface*>(provided->value.get());
    }

    bool reloadAddon(const std::string& addonName);
    void reset();

    // Directories searched for "{name}.so", in order.
    void setSearchPath(std::vector<std::filesystem::path> directories);
    const std::vector<std::filesystem::path>& searchPath() const { return searchPath_; }
    // Replaces the enabled list (tests; a build that ships fewer addons).
    void setEnabledAddons(std::optional<std::vector<std::string>> names);
    // An addon linked into the program instead of loaded from a module.
    void registerBuiltinAddon(const std::string& addonName, AddonSetupFunction setup);

  private:
    friend class Singleton<AddonsManager>;
    AddonsManager();

    struct Expected {
        std::type_index type;
        std::uint32_t version;
    };

    // Finds the unit and runs its set-up; throws ImportError when it is missing.
    AddonSetupFunction findSetup(const std::string& addonName);
    void setUpUnit(const std::string& addonName);
    // ImportError when the unit provided an interface other than the expected one.
    void checkInterface(const std::string& addonName, const ProvidedInterface& provided) const;
    const ProvidedInterface* providedBy(const std::string& addonName) const;
    void forget(const std::string& addonName);

    std::vector<std::string> loadedAddons_;
    std::vector<std::pair<std::string, std::string>> failedAddons_;
    std::vector<std::filesystem::path> searchPath_;
    std::optional<std::vector<std::string>> enabledOverride_;
    std::map<std::string, Expected> expected_;
    std::map<std::string, AddonSetupFunction> builtins_;
    std::map<std::string, LoadedModule> openModules_;
    std::map<std::string, std::function<void()>> loadEntries_;
    std::map<std::string, ProvidedInterface> interfaces_;
    Logger logger_;
};

}  // namespace pwg
