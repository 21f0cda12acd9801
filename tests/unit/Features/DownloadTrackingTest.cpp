// Download accounting: the size buckets of analytics events, the order of the
// reporting hooks, and reports that can never hold the process up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "addons/Features/BackgroundReports.hpp"
#include "addons/Features/DownloadTracking.hpp"
#include "addons/Features/EnhancedWebRTCManager.hpp"

using namespace pwg;
using namespace pwg::features;

namespace {

TEST(DownloadTrackingTest, SizeLabels) {
    const std::uint64_t MiB = ONE_MB;
    const std::uint64_t GiB = ONE_GB;
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "\u2264 1MB"},
        {MiB, "\u2264 1MB"},
        {MiB + 1, "1MB ~ 100MB"},
        {10 * MiB, "1MB ~ 100MB"},
        {100 * MiB, "1MB ~ 100MB"},
        {100 * MiB + 1, "100MB ~ 500MB"},
        {500 * MiB, "100MB ~ 500MB"},
        {500 * MiB + 1, "500MB ~ 1GB"},
        {GiB, "500MB ~ 1GB"},
        {GiB + 1, "> 1GB"},
        {2 * GiB - 1, "> 1GB"},
        {2 * GiB, "> 2GB"},
        {3 * GiB + GiB / 2, "> 3GB"},
    };
    for (const auto& [size, label] : cases) EXPECT_EQ(umamiSizeLabel(size), label) << size;
}

// The download is counted at the server before its event is started, and a
// manager type built on another keeps that type's own hooks.
TEST(DownloadTrackingTest, DirectDownloadIsCountedBeforeItsEvent) {
    std::mutex mutex;
    std::vector<std::string> calls;
    auto record = [&](std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    };
    WebRTCManagerClass base = [](WebRTCManager::LoggerCallback logger,
                                 WebRTCManager::DownloadCallback download) {
        return std::make_unique<WebRTCManager>(std::move(logger), std::move(download), nullptr,
                                               "no stack in this test");
    };
    auto type = EnhancedWebRTCManager::derive(
        base, [&](std::uint64_t sent) { record("event " + std::to_string(sent)); });
    auto manager = type([](const std::string&) {}, [&] { record("counted"); });
    manager->hooks().post(10485760);
    EXPECT_EQ(calls, (std::vector<std::string>{"counted", "event 10485760"}));
}

// A report stuck on a silent collector is cancelled when the process ends:
// the wait is bounded, and nothing is accepted afterwards.
TEST(DownloadTrackingTest, PendingReportsAreWaitedForThenCancelled) {
    BackgroundReports reports;
    std::atomic<int> done{0};
    std::atomic<bool> sawCancel{false};
    ASSERT_TRUE(reports.submit([&](const std::atomic<bool>&) { ++done; }));
    ASSERT_TRUE(reports.submit([&](const std::atomic<bool>& cancelled) {
        while (!cancelled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sawCancel = true;
    }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(reports.finish(std::chrono::milliseconds(300), std::chrono::seconds(5)));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(done.load(), 1);
    EXPECT_TRUE(sawCancel.load());
    EXPECT_FALSE(reports.submit([&](const std::atomic<bool>&) { ++done; }));
    EXPECT_EQ(reports.pending(), 0u);
}

}  // namespace
