#pragma once
// Named events with a before- and an after-phase. Parts register a key,
// others subscribe observers, and firing the key calls the observers with
// named arguments.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bases/Kernel/EventArgs.hpp"
#include "bases/Kernel/Singleton.hpp"

namespace pwg {

enum class EventTiming { BEFORE, AFTER };

const char* toString(EventTiming timing);

// An observer is a shared callable; identity (not equality of behaviour)
// decides membership, so the same handle can be found and unsubscribed.
using ObserverFunction = std::function<void(const EventArgs&)>;
using Observer = std::shared_ptr<const ObserverFunction>;

template <class F>
Observer makeObserver(F&& function) {
    return std::make_shared<const ObserverFunction>(std::forward<F>(function));
}

// A timing as callers may give it: absent, an EventTiming, or a text such as
// "before" (case does not matter).
class TimingArg {
public:
    TimingArg() = default;
    TimingArg(std::nullopt_t) {}
    TimingArg(EventTiming timing) : timing_(timing) {}
    TimingArg(std::string text) : text_(std::move(text)) {}
    TimingArg(const char* text) : text_(std::string(text)) {}

    // Absent stays absent; a text is matched case-insensitively, otherwise
    // ValueError "Invalid timing value: '...'. Must be 'BEFORE' or 'AFTER'.".
    std::optional<EventTiming> normalize() const;

private:
    std::optional<EventTiming> timing_;
    std::optional<std::string> text_;
};

// An ordered list of observers: connect appends when not present.
class Signal {
public:
    void connect(const Observer& observer);
    void insert(std::size_t index, const Observer& observer);
    void disconnect(const Observer& observer);
    void disconnectAll() { observers_.clear(); }
    void emit(const EventArgs& args) const;
    int position(const Observer& observer) const;
    const std::vector<Observer>& observers() const { return observers_; }

private:
    std::vector<Observer> observers_;
};

class EventService : public Singleton<EventService> {
public:
    void initialize();
    void reset();

    bool isRegistered(const std::string& event) const;
    bool registerEvent(const std::string& event);
    bool unregister(const std::string& event);

    // timing defaults to AFTER; index -1 appends, otherwise inserts at that position.
    void subscribe(const std::string& event, const Observer& observer,
                   TimingArg timing = EventTiming::AFTER, int index = -1);
    // Without a timing the observer leaves both phases.
    void unsubscribe(const std::string& event, const Observer& observer, TimingArg timing = {});
    int find(const std::string& event, const Observer& observer,
             TimingArg timing = EventTiming::AFTER) const;
    // Without a timing both phases fire, before then after. A "timing" entry
    // among the named arguments is taken out and used when no timing is given.
    void trigger(const std::string& event, EventArgs args = {}, TimingArg timing = {});

    // Function hooks (defined in FunctionHooks.hpp): every call through a
    // hooked FunctionEntry fires `event` before and after the call.
    template <class Entry>
    typename Entry::CallablePtr attach(const std::string& event, Entry& entry);
    template <class Entry>
    typename Entry::CallablePtr detach(const std::string& event, Entry& entry);
    template <class CallablePtr>
    static CallablePtr original(const CallablePtr& hooked);

private:
    friend class Singleton<EventService>;
    EventService() = default;

    struct Signals {
        Signal before;
        Signal after;
    };
    std::map<std::string, Signals> events_;
};

// A handle for one event key.
class Event {
public:
    explicit Event(std::string key) : key_(std::move(key)) {}
    const std::string& key() const { return key_; }

    void subscribe(const Observer& observer, TimingArg timing = EventTiming::AFTER,
                   int index = -1) const {
        EventService::getInstance().subscribe(key_, observer, std::move(timing), index);
    }
    void unsubscribe(const Observer& observer, TimingArg timing = {}) const {
        EventService::getInstance().unsubscribe(key_, observer, std::move(timing));
    }
    void trigger(EventArgs args = {}, TimingArg timing = {}) const {
        EventService::getInstance().trigger(key_, std::move(args), std::move(timing));
    }

private:
    std::string key_;
};

}  // namespace pwg
