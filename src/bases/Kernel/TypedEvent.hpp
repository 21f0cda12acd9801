#pragma once
// An event whose observers take one typed record of arguments: the record's
// members say what an observer may read and change, so nothing is looked up
// by name or cast on the way. Like the event service's events it has a
// before- and an after-phase, and an observer is a shared callable whose
// identity decides membership.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/EventService.hpp"

namespace pwg {

template <class Args>
class TypedEvent {
  public:
    using Function = std::function<void(const Args&)>;
    using Observer = std::shared_ptr<const Function>;

    template <class F>
    static Observer makeObserver(F&& function) {
        return std::make_shared<const Function>(std::forward<F>(function));
    }

    explicit TypedEvent(std::string key) : key_(std::move(key)) {}
    const std::string& key() const { return key_; }

    // timing defaults to AFTER; index -1 appends, otherwise inserts at that
    // position. An observer already in that phase stays where it is.
    void subscribe(const Observer& observer, TimingArg timing = EventTiming::AFTER,
                   int index = -1) {
        const auto normalized = timing.normalize();
        if (!normalized)
            throw ValueError("Timing must be EventTiming.BEFORE or EventTiming.AFTER.");
        auto& list = phase(*normalized);
        if (!observer || position(list, observer) >= 0) return;
        if (index < 0 || static_cast<std::size_t>(index) >= list.size())
            list.push_back(observer);
        else
            list.insert(list.begin() + index, observer);
    }
    // Without a timing the observer leaves both phases.
    void unsubscribe(const Observer& observer, TimingArg timing = {}) {
        const auto normalized = timing.normalize();
        if (!normalized || *normalized == EventTiming::BEFORE) std::erase(before_, observer);
        if (!normalized || *normalized == EventTiming::AFTER) std::erase(after_, observer);
    }
    int find(const Observer& observer, TimingArg timing = EventTiming::AFTER) const {
        const auto normalized = timing.normalize();
        return position(normalized == EventTiming::BEFORE ? before_ : after_, observer);
    }
    // Without a timing both phases fire, before then after. An error that
    // escapes an observer reaches the caller.
    void trigger(const Args& args, TimingArg timing = {}) const {
        const auto normalized = timing.normalize();
        if (!normalized || *normalized == EventTiming::BEFORE) emit(before_, args);
        if (!normalized || *normalized == EventTiming::AFTER) emit(after_, args);
    }
    void reset() {
        before_.clear();
        after_.clear();
    }

  private:
    std::vector<Observer>& phase(EventTiming timing) {
        return timing == EventTiming::BEFORE ? before_ : after_;
    }
    static int position(const std::vector<Observer>& list, const Observer& observer) {
        const auto it = std::find(list.begin(), list.end(), observer);
        return it == list.end() ? -1 : static_cast<int>(it - list.begin());
    }
    static void emit(const std::vector<Observer>& list, const Args& args) {
        // A copy, so that an observer may subscribe or leave while it runs.
        const std::vector<Observer> observers = list;
        for (const auto& observer : observers) (*observer)(args);
    }

    std::string key_;
    std::vector<Observer> before_;
    std::vector<Observer> after_;
};

}  // namespace pwg
