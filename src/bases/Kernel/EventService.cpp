#include "bases/Kernel/EventService.hpp"
#include "bases/Kernel/AsciiCase.hpp"

#include <algorithm>
#include <cctype>

namespace pwg {

const char* toString(EventTiming timing) {
    return timing == EventTiming::BEFORE ? "BEFORE" : "AFTER";
}

std::optional<EventTiming> TimingArg::normalize() const {
    if (timing_) return timing_;
    if (!text_) return std::nullopt;
    const std::string upper = toUpperAscii(*text_);
    if (upper == "BEFORE") return EventTiming::BEFORE;
    if (upper == "AFTER") return EventTiming::AFTER;
    throw ValueError("Invalid timing value: '" + *text_ + "'. Must be 'BEFORE' or 'AFTER'.");
}

void Signal::connect(const Observer& observer) {
    if (position(observer) < 0) observers_.push_back(observer);
}

void Signal::insert(std::size_t index, const Observer& observer) {
    if (position(observer) >= 0) return;
    index = std::min(index, observers_.size());
    observers_.insert(observers_.begin() + static_cast<std::ptrdiff_t>(index), observer);
}

void Signal::disconnect(const Observer& observer) {
    std::erase(observers_, observer);
}

void Signal::emit(const EventArgs& args) const {
    // A copy, so an observer may (un)subscribe while the signal fires.
    const std::vector<Observer> snapshot = observers_;
    for (const auto& observer : snapshot) (*observer)(args);
}

int Signal::position(const Observer& observer) const {
    auto it = std::find(observers_.begin(), observers_.end(), observer);
    return it == observers_.end() ? -1 : static_cast<int>(it - observers_.begin());
}

void EventService::initialize() { events_.clear(); }

void EventService::reset() { events_.clear(); }

bool EventService::isRegistered(const std::string& event) const {
    return events_.count(event) > 0;
}

bool EventService::registerEvent(const std::string& event) {
    return events_.try_emplace(event).second;
}

bool EventService::unregister(const std::string& event) {
    auto it = events_.find(event);
    if (it == events_.end()) return false;
    it->second.before.disconnectAll();
    it->second.after.disconnectAll();
    events_.erase(it);
    return true;
}

void EventService::subscribe(const std::string& event, const Observer& observer,
                             TimingArg timing, int index) {
    auto it = events_.find(event);
    if (it == events_.end()) throw KeyError("You must register event '" + event + "' first.");
    auto normalized = timing.normalize();
    if (!normalized) throw ValueError("Timing must be EventTiming.BEFORE or EventTiming.AFTER.");
    Signal& signal = *normalized == EventTiming::BEFORE ? it->second.before : it->second.after;
    if (index == -1) {
        signal.connect(observer);
    } else {
        // Negative positions count from the end, as list insertion does.
        int size = static_cast<int>(signal.observers().size());
        int at = index < 0 ? std::max(0, size + index) : index;
        signal.insert(static_cast<std::size_t>(at), observer);
    }
}

void EventService::unsubscribe(const std::string& event, const Observer& observer,
                               TimingArg timing) {
    auto it = events_.find(event);
    if (it == events_.end()) return;
    auto normalized = timing.normalize();
    if (!normalized || *normalized == EventTiming::BEFORE) it->second.before.disconnect(observer);
    if (!normalized || *normalized == EventTiming::AFTER) it->second.after.disconnect(observer);
}

int EventService::find(const std::string& event, const Observer& observer,
                       TimingArg timing) const {
    auto it = events_.find(event);
    if (it == events_.end()) return -1;
    auto normalized = timing.normalize();
    const Signal& signal =
        normalized == EventTiming::BEFORE ? it->second.before : it->second.after;
    return signal.position(observer);
}

void EventService::trigger(const std::string& event, EventArgs args, TimingArg timing) {
    std::optional<EventTiming> normalized = timing.normalize();
    std::any given = args.take("timing");
    if (!normalized && given.has_value()) {
        if (auto* t = std::any_cast<EventTiming>(&given)) normalized = *t;
        else if (auto* s = std::any_cast<std::string>(&given)) normalized = TimingArg(*s).normalize();
        else if (auto* c = std::any_cast<const char*>(&given)) normalized = TimingArg(*c).normalize();
        else
            throw TypeError(std::string("Timing must be EventTiming, str, or None, got ") +
                            given.type().name());
    }
    auto it = events_.find(event);
    if (it == events_.end()) return;
    // Copy the signals so that unregistering from inside an observer is safe.
    const Signals signals = it->second;
    if (!normalized || *normalized == EventTiming::BEFORE) signals.before.emit(args);
    if (!normalized || *normalized == EventTiming::AFTER) signals.after.emit(args);
}

}  // namespace pwg
