#include <gtest/gtest.h>

#include "bases/Kernel/FunctionHooks.hpp"

namespace pwg {
namespace {

class FunctionHooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        service.registerEvent("outer");
        service.registerEvent("inner");
    }
    void TearDown() override { EventService::destroyInstance(); }

    EventService& service = EventService::getInstance();
    int plainCalls = 0;
    FunctionEntry<int(int, int)> add{"add", {"a", "b"}, [this](int a, int b) {
                                         ++plainCalls;
                                         return a + b;
                                     }};
};

TEST_F(FunctionHooksTest, CallsFireBeforeAndAfterWithTheContext) {
    std::vector<std::string> seen;
    service.subscribe("outer", makeObserver([&](const EventArgs& args) {
                          auto* context = args.get<EventArgs*>("context");
                          seen.push_back("before a=" + std::to_string(context->get<int>("a")));
                          EXPECT_EQ(context->get<std::string>("event"), "outer");
                      }),
                      EventTiming::BEFORE);
    service.subscribe("outer", makeObserver([&](const EventArgs& args) {
        auto* context = args.get<EventArgs*>("context");
        seen.push_back("after return=" + std::to_string(context->get<int>("return")));
        context->set("return", 100);  // after-observers may replace the result
    }));
    auto hooked = service.attach("outer", add);
    EXPECT_EQ(hooked->events, std::vector<std::string>{"outer"});
    EXPECT_EQ(add(2, 3), 100);
    EXPECT_EQ(seen, (std::vector<std::string>{"before a=2", "after return=5"}));
    EXPECT_EQ(plainCalls, 1);
}

TEST_F(FunctionHooksTest, BeforeObserverCanReplaceTheCall) {
    bool afterRan = false;
    service.subscribe("outer", makeObserver([](const EventArgs& args) {
                          args.get<EventArgs*>("context")->set("return", 42);
                      }),
                      EventTiming::BEFORE);
    service.subscribe("outer", makeObserver([&](const EventArgs&) { afterRan = true; }));
    service.attach("outer", add);
    EXPECT_EQ(add(1, 1), 42);
    EXPECT_EQ(plainCalls, 0);
    EXPECT_TRUE(afterRan);
}

TEST_F(FunctionHooksTest, DetachingTheInnerEventLeavesTheOuterHook) {
    auto plain = add.current();
    service.attach("inner", add);
    service.attach("outer", add);
    EXPECT_EQ(add.current()->events, (std::vector<std::string>{"inner", "outer"}));
    auto rebuilt = service.detach("inner", add);
    EXPECT_EQ(rebuilt->events, std::vector<std::string>{"outer"});
    EXPECT_EQ(rebuilt->bak, plain);
    EXPECT_EQ(EventService::original(add.current()), plain);
    auto restored = service.detach("outer", add);
    EXPECT_EQ(restored, plain);
    EXPECT_EQ(add(1, 2), 3);
}

TEST_F(FunctionHooksTest, Failures) {
    try {
        service.attach("unknown", add);
        FAIL();
    } catch (const KeyError& e) {
        EXPECT_STREQ(e.what(), "Event 'unknown' is not registered yet!");
    }
    try {
        service.detach("outer", add);
        FAIL();
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "'add' is not an attached function.");
    }
    service.attach("outer", add);
    try {
        service.detach("inner", add);
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Event 'inner' is not attached to 'add'.");
    }
}

TEST_F(FunctionHooksTest, MemberEntriesSendTheObject) {
    struct Greeter {
        std::string name;
    };
    FunctionEntry<std::string(Greeter*)> greet{
        "greet", {"self"}, [](Greeter* self) { return "hi " + self->name; }, true};
    Greeter bob{"bob"};
    Greeter* sender = nullptr;
    service.subscribe("outer", makeObserver([&](const EventArgs& args) {
                          sender = args.get<Greeter*>("sender");
                      }),
                      EventTiming::BEFORE);
    service.attach("outer", greet);
    EXPECT_EQ(greet(&bob), "hi bob");
    EXPECT_EQ(sender, &bob);
}

TEST_F(FunctionHooksTest, ReferencesInAndOutAreTheCallersObjects) {
    std::vector<int> values{1, 2, 3};
    std::vector<int> other{9};
    FunctionEntry<int&(std::vector<int>&, std::size_t)> at{
        "at", {"values", "index"}, [](std::vector<int>& v, std::size_t i) -> int& { return v[i]; }};
    std::vector<int>* seenValues = nullptr;
    service.subscribe("outer", makeObserver([&](const EventArgs& args) {
                          auto* context = args.get<EventArgs*>("context");
                          seenValues =
                              &context->get<std::reference_wrapper<std::vector<int>>>("values").get();
                      }),
                      EventTiming::BEFORE);
    service.attach("outer", at);
    // The answer refers to the element itself, not to a copy that died with the call.
    at(values, 1) = 20;
    EXPECT_EQ(values, (std::vector<int>{1, 20, 3}));
    EXPECT_EQ(seenValues, &values);

    // An after-observer may hand back another object by reference.
    service.subscribe("outer", makeObserver([&](const EventArgs& args) {
        args.get<EventArgs*>("context")->set("return", std::ref(other[0]));
    }));
    at(values, 0) = 90;
    EXPECT_EQ(other, std::vector<int>{90});
    EXPECT_EQ(values, (std::vector<int>{1, 20, 3}));
}

TEST_F(FunctionHooksTest, AnObserverMayDetachTheHookThatIsRunning) {
    service.subscribe("outer", makeObserver([&](const EventArgs&) { service.detach("outer", add); }),
                      EventTiming::BEFORE);
    service.attach("outer", add);
    EXPECT_EQ(add(2, 2), 4);  // the running hook outlives its detachment
    EXPECT_EQ(add.current()->bak, nullptr);
    EXPECT_EQ(add(3, 3), 6);
}

}  // namespace
}  // namespace pwg
