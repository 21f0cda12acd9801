#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace pwg
