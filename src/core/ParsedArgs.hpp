#pragma once
// The parsed command line: one field per option, named by its destination.
// A field may exist with no value (an option whose default is "absent"), which
// readers treat the same as a missing field: the window builds a smaller
// record than the command line, and every reader supplies its own default.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bases/Kernel/Errors.hpp"

namespace pwg {

// No value (std::monostate), a flag, an integer, a text, or the texts of an
// argument that takes any number of them.
using ArgValue =
    std::variant<std::monostate, bool, long long, std::string, std::vector<std::string>>;

class ParsedArgs {
  public:
    ParsedArgs() = default;

    void set(std::string_view dest, ArgValue value) {
        for (auto& [name, slot] : fields_) {
            if (name == dest) {
                slot = std::move(value);
                return;
            }
        }
        fields_.emplace_back(std::string(dest), std::move(value));
    }

    // The field exists, with or without a value.
    bool contains(std::string_view dest) const { return find(dest) != nullptr; }

    // The field exists and holds a value.
    bool has(std::string_view dest) const {
        const ArgValue* value = find(dest);
        return value && !std::holds_alternative<std::monostate>(*value);
    }

    // The value as T; KeyError when the field is missing or empty, TypeError
    // when it holds another kind of value.
    template <class T>
    const T& get(std::string_view dest) const {
        const ArgValue* value = find(dest);
        if (!value || std::holds_alternative<std::monostate>(*value))
            throw KeyError("Argument '" + std::string(dest) + "' has no value");
        if (const T* typed = std::get_if<T>(value)) return *typed;
        throw TypeError("Argument '" + std::string(dest) + "' has an unexpected type");
    }

    // The value as T, or nothing when the field is missing or empty.
    template <class T>
    std::optional<T> getOptional(std::string_view dest) const {
        if (!has(dest)) return std::nullopt;
        return get<T>(dest);
    }

    // The value as T, or `fallback` when the field is missing or empty.
    template <class T>
    T getOr(std::string_view dest, T fallback) const {
        if (!has(dest)) return fallback;
        return get<T>(dest);
    }

    const ArgValue* find(std::string_view dest) const {
        for (const auto& [name, value] : fields_)
            if (name == dest) return &value;
        return nullptr;
    }

    const std::vector<std::pair<std::string, ArgValue>>& fields() const { return fields_; }

  private:
    std::vector<std::pair<std::string, ArgValue>> fields_;
};

}  // namespace pwg
