#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Singleton.hpp"

namespace pwg {
namespace {

std::atomic<int> initializations{0};

class Counter : public Singleton<Counter> {
public:
    void initialize(int start = 0) {
        ++initializations;
        value = start;
    }
    int value = -1;

protected:
    friend class Singleton<Counter>;
    Counter() = default;
};

class SubCounter : public Counter, public Singleton<SubCounter> {
public:
    using Singleton<SubCounter>::instance;
    using Singleton<SubCounter>::getInstance;
    void initialize() { value = 100; }

private:
    friend class Singleton<SubCounter>;
    SubCounter() = default;
};

TEST(SingletonTest, FirstConstructionInitializesOnceWithItsArguments) {
    initializations = 0;
    Counter::destroyInstance();
    Counter& first = Counter::instance(7);
    Counter& second = Counter::instance(9);
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(second.value, 7);
    EXPECT_EQ(&Counter::getInstance(), &first);
    EXPECT_EQ(initializations, 1);
}

TEST(SingletonTest, GetInstanceUsesTheDefaults) {
    Counter::destroyInstance();
    EXPECT_EQ(Counter::getInstance().value, 0);
}

TEST(SingletonTest, ASubclassHasAnInstanceOfItsOwn) {
    Counter::destroyInstance();
    Counter& base = Counter::instance(1);
    SubCounter& sub = SubCounter::getInstance();
    EXPECT_NE(static_cast<Counter*>(&sub), &base);
    EXPECT_EQ(sub.value, 100);
    EXPECT_EQ(base.value, 1);
}

TEST(SingletonTest, ConcurrentConstructionCreatesAndInitializesOnce) {
    initializations = 0;
    Counter::destroyInstance();
    std::vector<std::thread> threads;
    std::vector<Counter*> seen(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([i, &seen] { seen[i] = &Counter::instance(i); });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(initializations, 1);
}

// Fails its first set-up, and asks for itself from inside it when told to.
class Flaky : public Singleton<Flaky> {
public:
    void initialize(bool reenter = false) {
        ++attempts;
        if (reenter) Flaky::instance();
        if (attempts == 1) throw RuntimeError("set-up failed");
        ready = true;
    }
    static inline int attempts = 0;
    bool ready = false;

private:
    friend class Singleton<Flaky>;
    Flaky() = default;
};

TEST(SingletonTest, AnInstanceCountsAsInitialisedOnlyOnceItsSetUpSucceeded) {
    Flaky::attempts = 0;
    Flaky::destroyInstance();
    EXPECT_THROW(Flaky::getInstance(), RuntimeError);
    // The failed set-up runs again rather than handing out a half-made instance.
    EXPECT_TRUE(Flaky::getInstance().ready);
    EXPECT_EQ(Flaky::attempts, 2);
    EXPECT_TRUE(Flaky::getInstance().ready);
    EXPECT_EQ(Flaky::attempts, 2);
}

TEST(SingletonTest, AskingForAnInstanceDuringItsOwnSetUpFails) {
    Flaky::attempts = 1;  // no failure of its own this time
    Flaky::destroyInstance();
    try {
        Flaky::instance(true);
        FAIL() << "a half-made instance was handed out";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("pwg::(anonymous namespace)::Flaky was asked for"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(Flaky::instance(false).ready);
}

}  // namespace
}  // namespace pwg
