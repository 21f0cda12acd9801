#pragma once
// One instance per exact class, created under one shared lock; `initialize`
// runs once, with the arguments of the first construction.
#include <functional>
#include <memory>
#include <mutex>
#include <typeindex>
#include <utility>

namespace pwg {

namespace detail {
struct SingletonSlot {
    std::shared_ptr<void> instance;
    bool initialized = false;
};
// Lives in the core library so that the program and every addon module share it.
std::recursive_mutex& singletonMutex();
SingletonSlot& singletonSlot(std::type_index type);
void eraseSingletonSlot(std::type_index type);
}  // namespace detail

template <class T>
class Singleton {
public:
    // The single instance; the first call creates it and calls
    // `initialize(args...)`. Later calls ignore their arguments.
    template <class... Args>
    static T& instance(Args&&... args) {
        std::lock_guard lock(detail::singletonMutex());
        auto& slot = detail::singletonSlot(typeid(T));
        if (!slot.instance) slot.instance = std::shared_ptr<T>(new T());
        T& self = *static_cast<T*>(slot.instance.get());
        if (!slot.initialized) {
            slot.initialized = true;
            self.initialize(std::forward<Args>(args)...);
        }
        return self;
    }

    static T& getInstance() { return instance(); }

    static bool hasInstance() {
        std::lock_guard lock(detail::singletonMutex());
        return static_cast<bool>(detail::singletonSlot(typeid(T)).instance);
    }

    // Drops the instance so the next construction starts afresh (test isolation).
    static void destroyInstance() {
        std::shared_ptr<void> keep;
        {
            std::lock_guard lock(detail::singletonMutex());
            keep = std::move(detail::singletonSlot(typeid(T)).instance);
            detail::eraseSingletonSlot(typeid(T));
        }
    }

    void initialize() {}

    Singleton(const Singleton&) = delete;
    Singleton& operator=(const Singleton&) = delete;

protected:
    Singleton() = default;
    ~Singleton() = default;
};

}  // namespace pwg
