#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bases/Kernel/EventService.hpp"
#include "bases/Kernel/TypedEvent.hpp"

namespace pwg {
namespace {

class EventServiceTest : public ::testing::Test {
protected:
    void TearDown() override { EventService::destroyInstance(); }
    EventService& service = EventService::getInstance();
    std::vector<std::string> calls;
    Observer recorder(std::string name) {
        return makeObserver([this, name](const EventArgs&) { calls.push_back(name); });
    }
};

TEST_F(EventServiceTest, RegisteringTwiceKeepsTheObservers) {
    EXPECT_TRUE(service.registerEvent("e"));
    auto a = recorder("a");
    service.subscribe("e", a);
    EXPECT_FALSE(service.registerEvent("e"));
    service.trigger("e");
    EXPECT_EQ(calls, std::vector<std::string>{"a"});
}

TEST_F(EventServiceTest, UnregisteredEventsFireNothingButCannotBeSubscribed) {
    service.trigger("ghost");  // nothing happens
    EXPECT_EQ(service.find("ghost", recorder("a")), -1);
    service.unsubscribe("ghost", recorder("a"));
    try {
        service.subscribe("ghost", recorder("a"));
        FAIL() << "expected KeyError";
    } catch (const KeyError& e) {
        EXPECT_STREQ(e.what(), "You must register event 'ghost' first.");
    }
}

TEST_F(EventServiceTest, PhasesOrderAndDuplicates) {
    service.registerEvent("e");
    auto a = recorder("a");
    service.subscribe("e", a);
    service.subscribe("e", a);  // same timing twice: one entry
    service.subscribe("e", a, EventTiming::BEFORE);
    auto b = recorder("b");
    service.subscribe("e", b, "before", 0);  // inserted in front of a
    service.trigger("e");
    EXPECT_EQ(calls, (std::vector<std::string>{"b", "a", "a"}));
    EXPECT_EQ(service.find("e", b, "BEFORE"), 0);
    EXPECT_EQ(service.find("e", a, EventTiming::BEFORE), 1);
    EXPECT_EQ(service.find("e", a), 0);

    calls.clear();
    service.trigger("e", {}, "after");
    EXPECT_EQ(calls, std::vector<std::string>{"a"});
    calls.clear();
    service.trigger("e", {{"timing", std::string("Before")}});
    EXPECT_EQ(calls, (std::vector<std::string>{"b", "a"}));
}

TEST_F(EventServiceTest, UnsubscribeWithoutTimingLeavesBothPhases) {
    service.registerEvent("e");
    auto a = recorder("a");
    service.subscribe("e", a, EventTiming::BEFORE);
    service.subscribe("e", a, EventTiming::AFTER);
    service.unsubscribe("e", a, EventTiming::AFTER);
    EXPECT_EQ(service.find("e", a, EventTiming::BEFORE), 0);
    EXPECT_EQ(service.find("e", a), -1);
    service.subscribe("e", a);
    service.unsubscribe("e", a);
    service.trigger("e");
    EXPECT_TRUE(calls.empty());
}

TEST_F(EventServiceTest, TimingValidation) {
    service.registerEvent("e");
    try {
        service.subscribe("e", recorder("a"), "later");
        FAIL() << "expected ValueError";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Invalid timing value: 'later'. Must be 'BEFORE' or 'AFTER'.");
    }
    try {
        service.subscribe("e", recorder("a"), std::nullopt);
        FAIL() << "expected ValueError";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Timing must be EventTiming.BEFORE or EventTiming.AFTER.");
    }
    EXPECT_THROW(service.trigger("e", {{"timing", 3}}), TypeError);
}

TEST_F(EventServiceTest, ObserversGetNamedArgumentsAndErrorsReachTheCaller) {
    service.registerEvent("e");
    int seen = 0;
    service.subscribe("e", makeObserver([&](const EventArgs& args) {
        seen = args.get<int>("value");
        EXPECT_FALSE(args.has("timing"));
    }));
    service.trigger("e", {{"value", 5}, {"extra", std::string("ignored")}});
    EXPECT_EQ(seen, 5);

    service.subscribe("e", makeObserver([](const EventArgs&) { throw RuntimeError("boom"); }));
    EXPECT_THROW(service.trigger("e", {{"value", 1}}), RuntimeError);
}

TEST_F(EventServiceTest, UnregisterAndResetRemoveEverything) {
    service.registerEvent("e");
    service.registerEvent("f");
    service.subscribe("e", recorder("a"));
    EXPECT_TRUE(service.unregister("e"));
    EXPECT_FALSE(service.unregister("e"));
    EXPECT_FALSE(service.isRegistered("e"));
    service.reset();
    EXPECT_FALSE(service.isRegistered("f"));
}

// A typed event keeps the service's phases and order, and its observers
// change the caller's values through the record's references.
TEST(TypedEventTest, ObserversSeeTheRecordInPhaseOrder) {
    struct Args {
        std::vector<std::string>& calls;
        std::optional<int>& exitCode;
    };
    TypedEvent<Args> event("/test/typed");
    const auto recorder = [](std::string name) {
        return TypedEvent<Args>::makeObserver(
            [name](const Args& args) { args.calls.push_back(name); });
    };
    const auto a = recorder("a");
    const auto b = recorder("b");
    const auto decide = TypedEvent<Args>::makeObserver([](const Args& args) { args.exitCode = 0; });
    event.subscribe(a);
    event.subscribe(a);  // same phase twice: one entry
    event.subscribe(a, EventTiming::BEFORE);
    event.subscribe(b, "before", 0);  // in front of a
    event.subscribe(decide);

    std::vector<std::string> calls;
    std::optional<int> exitCode;
    event.trigger({calls, exitCode});
    EXPECT_EQ(calls, (std::vector<std::string>{"b", "a", "a"}));
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(event.find(b, EventTiming::BEFORE), 0);

    calls.clear();
    event.trigger({calls, exitCode}, EventTiming::AFTER);
    EXPECT_EQ(calls, std::vector<std::string>{"a"});

    calls.clear();
    event.unsubscribe(a);  // both phases
    event.trigger({calls, exitCode});
    EXPECT_EQ(calls, std::vector<std::string>{"b"});
    EXPECT_THROW(event.subscribe(a, "sometime"), ValueError);
}

}  // namespace
}  // namespace pwg
