#include "bases/Kernel/Singleton.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>

#include "bases/Kernel/Errors.hpp"

namespace pwg::detail {

namespace {
std::unordered_map<std::type_index, SingletonSlot>& slots() {
    static auto* map = new std::unordered_map<std::type_index, SingletonSlot>();
    return *map;
}
}  // namespace

std::recursive_mutex& singletonMutex() {
    static auto* mutex = new std::recursive_mutex();
    return *mutex;
}

SingletonSlot& singletonSlot(std::type_index type) { return slots()[type]; }

void eraseSingletonSlot(std::type_index type) { slots().erase(type); }

void singletonReentered(std::type_index type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    throw RuntimeError(std::string(status == 0 && name ? name.get() : type.name()) +
                       " was asked for while its initialisation was still running");
}

}  // namespace pwg::detail
