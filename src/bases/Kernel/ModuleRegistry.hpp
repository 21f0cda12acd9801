#pragma once
// Named objects grouped by module name ("addons.Features",
// "addons.auth.Cryptography"), so that parts can be looked up by a qualified
// name at run time. Addon modules fill it while they are set up; core units
// that are chosen by name register themselves.
#include <any>
#include <map>
#include <string>

namespace pwg {

struct Module {
    std::string name;
    std::map<std::string, std::any> objects;
};

class ModuleRegistry {
public:
    static ModuleRegistry& instance();

    Module& define(const std::string& moduleName);  // creates or answers
    void remove(const std::string& moduleName);
    const Module* find(const std::string& moduleName) const;
    void registerObject(const std::string& moduleName, const std::string& objectName,
                        std::any object);

private:
    std::map<std::string, Module> modules_;
};

// Resolves "module.object" (or a bare module name): the object, or a
// `const Module*` for a module. ImportError "No module named '...'" for an
// unknown module, "Unable to import '{qualifiedName}'." for a missing object.
std::any classForName(const std::string& qualifiedName);

// The object as T; ImportError when missing, TypeError when of another type.
template <class T>
T classForNameAs(const std::string& qualifiedName);

}  // namespace pwg

#include "bases/Kernel/Errors.hpp"

template <class T>
T pwg::classForNameAs(const std::string& qualifiedName) {
    std::any object = classForName(qualifiedName);
    if (T* typed = std::any_cast<T>(&object)) return *typed;
    throw TypeError("'" + qualifiedName + "' is not of the expected type");
}
