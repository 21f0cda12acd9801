#include "bases/Kernel/ModuleRegistry.hpp"

#include "bases/Kernel/Errors.hpp"

namespace pwg {

ModuleRegistry& ModuleRegistry::instance() {
    static auto* registry = new ModuleRegistry();
    return *registry;
}

Module& ModuleRegistry::define(const std::string& moduleName) {
    auto& module = modules_[moduleName];
    module.name = moduleName;
    return module;
}

void ModuleRegistry::remove(const std::string& moduleName) { modules_.erase(moduleName); }

const Module* ModuleRegistry::find(const std::string& moduleName) const {
    auto it = modules_.find(moduleName);
    return it == modules_.end() ? nullptr : &it->second;
}

void ModuleRegistry::registerObject(const std::string& moduleName, const std::string& objectName,
                                    std::any object) {
    define(moduleName).objects[objectName] = std::move(object);
}

std::any classForName(const std::string& qualifiedName) {
    auto& registry = ModuleRegistry::instance();
    auto dot = qualifiedName.rfind('.');
    if (dot == std::string::npos) {
        const Module* module = registry.find(qualifiedName);
        if (!module) throw ImportError("No module named '" + qualifiedName + "'");
        return module;
    }
    const std::string moduleName = qualifiedName.substr(0, dot);
    const std::string objectName = qualifiedName.substr(dot + 1);
    const Module* module = registry.find(moduleName);
    if (!module) {
        // "a.b" may itself name a module rather than an object of "a".
        if (const Module* whole = registry.find(qualifiedName)) return whole;
        throw ImportError("No module named '" + moduleName + "'");
    }
    auto it = module->objects.find(objectName);
    if (it == module->objects.end()) {
        if (const Module* whole = registry.find(qualifiedName)) return whole;
        throw ImportError("Unable to import '" + qualifiedName + "'.");
    }
    return it->second;
}

}  // namespace pwg
