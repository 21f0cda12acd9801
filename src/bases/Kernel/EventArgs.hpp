#pragma once
// Named arguments passed to event observers: an ordered name -> value map.
// Observers read what they need and ignore the rest; values that an observer
// may change are passed as pointers.
#include <any>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bases/Kernel/Errors.hpp"

namespace pwg {

class EventArgs {
public:
    EventArgs() = default;
    EventArgs(std::initializer_list<std::pair<std::string, std::any>> items) {
        for (auto& [name, value] : items) set(name, value);
    }

    void set(std::string_view name, std::any value) {
        if (auto* slot = find(name)) {
            *slot = std::move(value);
        } else {
            items_.emplace_back(std::string(name), std::move(value));
        }
    }

    bool has(std::string_view name) const { return find(name) != nullptr; }

    std::any* find(std::string_view name) {
        for (auto& [key, value] : items_)
            if (key == name) return &value;
        return nullptr;
    }
    const std::any* find(std::string_view name) const {
        return const_cast<EventArgs*>(this)->find(name);
    }

    // The value as T; KeyError when missing, TypeError when of another type.
    template <class T>
    T get(std::string_view name) const {
        const std::any* value = find(name);
        if (!value) throw KeyError("Missing named argument '" + std::string(name) + "'");
        if (const T* typed = std::any_cast<T>(value)) return *typed;
        throw TypeError("Named argument '" + std::string(name) + "' has an unexpected type");
    }

    // The value as T, or nullptr when missing or of another type.
    template <class T>
    const T* getIf(std::string_view name) const {
        const std::any* value = find(name);
        return value ? std::any_cast<T>(value) : nullptr;
    }

    // Removes and answers a value (empty when missing).
    std::any take(std::string_view name) {
        for (auto it = items_.begin(); it != items_.end(); ++it) {
            if (it->first == name) {
                std::any value = std::move(it->second);
                items_.erase(it);
                return value;
            }
        }
        return {};
    }

    const std::vector<std::pair<std::string, std::any>>& items() const { return items_; }
    std::size_t size() const { return items_.size(); }

private:
    std::vector<std::pair<std::string, std::any>> items_;
};

}  // namespace pwg
