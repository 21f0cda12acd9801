#pragma once
// What an addon module sees while it is set up. A module exports one C entry
// point, declared with PWG_ADDON_SETUP, that checks its needs (throwing
// ImportError when one is missing), hands over its one interface value and
// optionally a load() entry. The manager calls load() right afterwards.
//
// The interface is a plain struct of the program's choosing (its factories
// as std::functions with fixed signatures) carrying a VERSION constant: the
// manager refuses, at load, a module built for another struct or version,
// so a value that reaches the program always has the type it is read as.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "bases/Kernel/Errors.hpp"

namespace pwg {

class AddonsManager;

// An interface value as the module handed it over, with the type and
// version it was built with.
struct ProvidedInterface {
    std::type_index type = typeid(void);
    std::uint32_t version = 0;
    std::shared_ptr<const void> value;
};

class AddonUnit {
  public:
    AddonUnit(std::string name, const AddonsManager& manager)
        : name_(std::move(name)), manager_(manager) {}

    const std::string& name() const { return name_; }
    std::string moduleName() const { return "addons." + name_; }

    // The addon's interface; a later call replaces an earlier one.
    template <class Interface>
    void provide(Interface interface) {
        provided_ = ProvidedInterface{typeid(Interface), Interface::VERSION,
                                      std::make_shared<const Interface>(std::move(interface))};
    }
    const ProvidedInterface& provided() const { return provided_; }

    void setLoad(std::function<void()> load) { load_ = std::move(load); }
    const std::function<void()>& load() const { return load_; }

    // Fails with ImportError(message) unless addon `other` has loaded.
    void require(const std::string& other, const std::string& message) const;

  private:
    std::string name_;
    const AddonsManager& manager_;
    ProvidedInterface provided_;
    std::function<void()> load_;
};

using AddonSetupFunction = void (*)(AddonUnit&);

}  // namespace pwg

#define PWG_ADDON_SETUP_SYMBOL "pwgAddonSetup"
#define PWG_ADDON_SETUP \
    extern "C" __attribute__((visibility("default"))) void pwgAddonSetup(pwg::AddonUnit& unit)
