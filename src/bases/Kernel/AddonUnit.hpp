#pragma once
// What an addon module sees while it is set up. A module exports one C entry
// point, declared with PWG_ADDON_SETUP, that checks its needs (throwing
// ImportError when one is missing), registers its named objects and
// optionally a load() entry. The manager calls load() right afterwards.
#include <any>
#include <functional>
#include <string>

#include "bases/Kernel/Errors.hpp"

namespace pwg {

class AddonUnit {
public:
    explicit AddonUnit(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }
    std::string moduleName() const { return "addons." + name_; }

    // Makes `object` reachable as "addons.{name}.{objectName}".
    void registerObject(const std::string& objectName, std::any object);
    void setLoad(std::function<void()> load) { load_ = std::move(load); }
    const std::function<void()>& load() const { return load_; }

    // Fails with ImportError(message) unless addon `other` has loaded.
    void require(const std::string& other, const std::string& message) const;

private:
    std::string name_;
    std::function<void()> load_;
};

using AddonSetupFunction = void (*)(AddonUnit&);

}  // namespace pwg

#define PWG_ADDON_SETUP_SYMBOL "pwgAddonSetup"
#define PWG_ADDON_SETUP \
    extern "C" __attribute__((visibility("default"))) void pwgAddonSetup(pwg::AddonUnit& unit)
