#include "bases/Kernel/Singleton.hpp"

#include <unordered_map>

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

}  // namespace pwg::detail
