#pragma once
// Hooking an event onto a function. A FunctionEntry is the replaceable place
// where callers find a function (a member of one object, a static member for
// a whole class, or a namespace-level entry for a free function). attach()
// puts a hooked callable there that fires the event with timing BEFORE and
// AFTER around every call; observers get `sender` and `context` (an
// EventArgs*) and may put a "return" value into the context to replace the
// call or its result.
//
// Values that the call takes or answers by lvalue reference travel in the
// context as std::reference_wrapper, so observers see (and may replace) the
// caller's objects, not copies that die with the call.
#include <algorithm>
#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "bases/Kernel/EventService.hpp"

namespace pwg {

namespace detail {

// How a value of type T sits in a hook context: references as
// reference_wrapper, everything else as a copy.
template <class T>
using HookSlot = std::conditional_t<std::is_lvalue_reference_v<T>,
                                    std::reference_wrapper<std::remove_reference_t<T>>,
                                    std::remove_cvref_t<T>>;

// `value` as a context entry for a parameter or result declared as T.
template <class T, class V>
std::any hookSlot(V&& value) {
    if constexpr (std::is_lvalue_reference_v<T>) {
        return HookSlot<T>(value);
    } else {
        return HookSlot<T>(std::forward<V>(value));
    }
}

}  // namespace detail

template <class Signature>
class FunctionEntry;

template <class R, class... A>
class FunctionEntry<R(A...)> {
public:
    using Function = std::function<R(A...)>;

    // A plain function (no `event`, no `bak`) or a hooked one.
    struct Callable {
        std::string name;
        Function function;
        std::optional<std::string> event;
        std::shared_ptr<const Callable> bak;
        std::vector<std::string> events;  // the whole chain, innermost first
    };
    using CallablePtr = std::shared_ptr<const Callable>;

    // `parameterNames` name the positional parameters for the hook context;
    // `isMember` says the first parameter is the object called on (the sender).
    FunctionEntry(std::string name, std::vector<std::string> parameterNames, Function function,
                  bool isMember = false)
        : parameterNames_(std::move(parameterNames)), isMember_(isMember),
          current_(std::make_shared<const Callable>(
              Callable{std::move(name), std::move(function), std::nullopt, nullptr, {}})) {}

    // The callable is held for the whole call: an observer that detaches the
    // hook mid-call must not free the code that is running.
    R operator()(A... args) const {
        const CallablePtr callable = current_;
        return callable->function(std::forward<A>(args)...);
    }

    const CallablePtr& current() const { return current_; }
    void replace(CallablePtr callable) { current_ = std::move(callable); }
    const std::vector<std::string>& parameterNames() const { return parameterNames_; }
    bool isMember() const { return isMember_; }

    // A hooked callable for `event` around `inner`.
    CallablePtr wrap(const std::string& event, CallablePtr inner) const {
        std::vector<std::string> events = inner->events;
        events.push_back(event);
        auto names = parameterNames_;
        bool member = isMember_;
        Function function = [event, inner, names, member](A... args) -> R {
            std::vector<std::any> positional{detail::hookSlot<A>(args)...};
            EventArgs context;
            context.set("args", positional);
            context.set("kwargs", EventArgs{});
            context.set("event", event);
            for (std::size_t i = 0; i < positional.size() && i < names.size(); ++i)
                context.set(names[i], positional[i]);
            std::any sender;
            if (member && !positional.empty()) sender = positional.front();
            auto& service = EventService::getInstance();
            service.trigger(event, {{"sender", sender}, {"context", &context}},
                            EventTiming::BEFORE);
            if (!context.has("return")) {
                if constexpr (std::is_void_v<R>) {
                    inner->function(args...);
                    context.set("return", std::any{});
                } else {
                    context.set("return", detail::hookSlot<R>(inner->function(args...)));
                }
            }
            service.trigger(event, {{"sender", sender}, {"context", &context}},
                            EventTiming::AFTER);
            if constexpr (!std::is_void_v<R>) {
                // A copy of the value, or the reference it wraps: never a
                // reference into the context, which ends with this call.
                return static_cast<R>(std::any_cast<detail::HookSlot<R>>(*context.find("return")));
            }
        };
        return std::make_shared<const Callable>(
            Callable{inner->name, std::move(function), event, inner, std::move(events)});
    }

private:
    std::vector<std::string> parameterNames_;
    bool isMember_;
    CallablePtr current_;
};

template <class Entry>
typename Entry::CallablePtr EventService::attach(const std::string& event, Entry& entry) {
    if (!isRegistered(event)) throw KeyError("Event '" + event + "' is not registered yet!");
    auto hooked = entry.wrap(event, entry.current());
    entry.replace(hooked);
    return hooked;
}

template <class CallablePtr>
CallablePtr EventService::original(const CallablePtr& hooked) {
    CallablePtr callable = hooked;
    while (callable->bak) callable = callable->bak;
    return callable;
}

template <class Entry>
typename Entry::CallablePtr EventService::detach(const std::string& event, Entry& entry) {
    const auto& outer = entry.current();
    if (!outer->bak) throw TypeError("'" + outer->name + "' is not an attached function.");
    const auto& events = outer->events;
    if (std::find(events.begin(), events.end(), event) == events.end())
        throw RuntimeError("Event '" + event + "' is not attached to '" + outer->name + "'.");
    // Rebuild the chain from the plain function outwards without `event`.
    typename Entry::CallablePtr rebuilt = original(outer);
    for (const auto& kept : events) {
        if (kept == event) continue;
        rebuilt = entry.wrap(kept, rebuilt);
    }
    entry.replace(rebuilt);
    return rebuilt;
}

}  // namespace pwg
