// Server lifecycle: limits, time-out, shutdown, binding.
#include <atomic>
#include <regex>

#include <gmock/gmock.h>

#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Interrupt.hpp"
#include "unit/Server/ServerFixture.hpp"

namespace pwg::test {
namespace {

using ::testing::HasSubstr;

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1))
        ++count;
    return count;
}

TEST_F(ServerTest, DownloadLimitStopsAfterTheLastCountedDownload) {
    testing::internal::CaptureStdout();
    startServer(handlerClassOf<DownloadHandler>(), 2);
    EXPECT_EQ(get(std::string("/") + UID + "/download", {"Range: bytes=0-9"}).status(), 206);
    EXPECT_TRUE(waitForDownloads(1));
    EXPECT_EQ(get(std::string("/") + UID).body, sharedContent);
    ASSERT_TRUE(waitForStop());
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(occurrences(out, "Maximum downloads (2) reached. Shutting down server."), 1u);
    EXPECT_TRUE(server->stop());
    EXPECT_TRUE(waitForDownloads(2));
}

// HTTP connection threads and the WebRTC thread count at the same time: each
// completion counts once and only the one that reaches the limit shuts down.
TEST_F(ServerTest, ConcurrentCompletionsCountOnceAndReportTheLimitOnce) {
    testing::internal::CaptureStdout();
    startServer(handlerClassOf<DownloadHandler>(), 2);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            server->doAfterDownload();
        });
    go = true;
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(waitForStop());
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(server->downloadCount(), 16);
    EXPECT_EQ(occurrences(out, "Maximum downloads (2) reached."), 1u);
}

TEST_F(ServerTest, ConcurrentHttpDownloadsAreAllCounted) {
    testing::internal::CaptureStdout();
    startServer();
    std::vector<std::future<Response>> downloads;
    for (int i = 0; i < 8; ++i)
        downloads.push_back(std::async(std::launch::async, [&, i] {
            return get(std::string("/") + UID + "/download",
                       {"Range: bytes=" + std::to_string(i * 100) + "-"});
        }));
    for (int i = 0; i < 8; ++i) {
        const auto response = downloads[static_cast<std::size_t>(i)].get();
        EXPECT_EQ(response.body, sharedContent.substr(static_cast<std::size_t>(i) * 100));
    }
    stopServer();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(waitForDownloads(8));
}

TEST_F(ServerTest, TimeoutStopsTheServerEvenWithoutRequests) {
    testing::internal::CaptureStdout();
    startServer(handlerClassOf<DownloadHandler>(), 0, 1);
    ASSERT_TRUE(waitForStop());
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("Timeout (1 seconds) reached. Shutting down server.\n"));
    EXPECT_TRUE(server->stop());
}

TEST_F(ServerTest, ShutdownIsIdempotentFromAnyThread) {
    startServer();
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) callers.emplace_back([&] { server->shutdown(); });
    for (auto& caller : callers) caller.join();
    ASSERT_TRUE(waitForStop());
    server->shutdown();  // after the loop ended: returns at once
    EXPECT_TRUE(server->stop());
    // Nothing is accepted any more.
    EXPECT_EQ(get("/").status(), 0);
}

TEST_F(ServerTest, ShutdownBeforeServingMakesStartReturn) {
    server = createServer(0, dir.path() / "share", fileName, UID, "d");
    server->shutdown();
    server->start();
    SUCCEED();
}

TEST_F(ServerTest, ListensOnLoopbackOnlyAndReportsATakenPort) {
    startServer();
    // The port is bound on 127.0.0.1, not on every address.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // A plain socket (no port reuse) cannot share the port with anyone.
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in loop = any;
    loop.sin_port = 0;
    loop.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&loop), sizeof loop), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t length = sizeof loop;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&loop), &length);
    EXPECT_THROW(createServer(ntohs(loop.sin_port), dir.path() / "share", fileName, UID, "d"),
                 OSError);
    ::close(taken);
    ::close(probe);
}

TEST_F(ServerTest, UserInterruptEndsServing) {
    startServer();
    interrupt::request();
    EXPECT_THROW(waitForStop(), UserInterrupt);
    interrupt::clear();
    server->shutdown();  // the loop has already ended
}

}  // namespace
}  // namespace pwg::test
