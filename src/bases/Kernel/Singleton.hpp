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
    bool initializing = false;  // `initialize` is running on the thread holding the lock
};
// A construction of a singleton from inside its own `initialize`.
[[noreturn]] void singletonReentered(std::type_index type);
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
    //
    // The instance counts as initialised only once `initialize` has
    // returned: when it throws, the next construction runs it again, and a
    // construction from inside it (which would otherwise see a half-made
    // instance) fails with RuntimeError.
    template <class... Args>
    static T& instance(Args&&... args) {
        std::lock_guard lock(detail::singletonMutex());
        auto& slot = detail::singletonSlot(typeid(T));
        if (!slot.instance) slot.instance = std::shared_ptr<T>(new T());
        T& self = *static_cast<T*>(slot.instance.get());
        if (!slot.initialized) {
            if (slot.initializing) detail::singletonReentered(typeid(T));
            slot.initializing = true;
            struct Done {
                detail::SingletonSlot& slot;
                ~Done() { slot.initializing = false; }
            } done{slot};
            self.initialize(std::forward<Args>(args)...);
            slot.initialized = true;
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
