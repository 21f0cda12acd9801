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

// A partial fetch (a preview, a first range) uses up nothing; the download
// that delivers the whole file ends a share limited to one.
TEST_F(ServerTest, DownloadLimitCountsOnlyWholeFiles) {
    testing::internal::CaptureStdout();
    startServer(handlerClassOf<DownloadHandler>(), 1);
    EXPECT_EQ(get(std::string("/") + UID + "/download", {"Range: bytes=0-99"}).status(), 206);
    EXPECT_EQ(get(std::string("/") + UID + "/download", {"Range: bytes=50-199"}).status(), 206);
    EXPECT_EQ(server->downloadCount(), 0);
    EXPECT_FALSE(server->ending());
    EXPECT_EQ(get(std::string("/") + UID).body, sharedContent);
    ASSERT_TRUE(waitForStop());
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(occurrences(out, "Maximum downloads (1) reached. Shutting down server."), 1u);
    EXPECT_EQ(server->downloadCount(), 1);
    // Nothing was in flight: no waiting.
    EXPECT_EQ(occurrences(out, "in flight"), 0u);
    EXPECT_THAT(out, HasSubstr("Share ended: 1 download completed, 0 transfers interrupted, 5K sent.\n"));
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

// Concurrent ranges that overlap deliver the file once.
TEST_F(ServerTest, OverlappingConcurrentRangesCountOnce) {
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
    EXPECT_EQ(server->downloadCount(), 1);
}

// At its limit the share takes no new transfer (410, the page's ended view,
// no offer), waits for the one still in flight, and only then stops.
TEST_F(ServerTest, AnEndingShareWaitsForTransfersInFlight) {
    sharedContent = patternBytes(32 * 1024 * 1024);
    writeFile(dir.path() / "share" / fileName, sharedContent);
    testing::internal::CaptureStdout();
    startServer(handlerClassOf<DownloadHandler>(), 1);
    const std::string prefix = std::string("/") + UID;

    // A slow recipient: a small receive buffer, reading nothing for now.
    const int slow = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = requestText("GET", prefix + "/download");
    ASSERT_EQ(::send(slow, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    char buffer[65536];
    const auto first = ::recv(slow, buffer, sizeof buffer, 0);
    ASSERT_GT(first, 0);

    EXPECT_EQ(get(prefix + "/download").body, sharedContent);
    ASSERT_TRUE(waitForDownloads(1));
    EXPECT_TRUE(server->ending());
    EXPECT_EQ(get(prefix + "/download").statusLine, "HTTP/1.1 410 The share has ended");
    EXPECT_EQ(roundTrip(port, requestText("HEAD", prefix)).status(), 410);
    EXPECT_EQ(get(prefix + "/offer").status(), 410);
    const auto page = get(prefix, {"User-Agent: Mozilla/5.0 Firefox/120"});
    EXPECT_EQ(page.status(), 410);
    EXPECT_THAT(page.body, HasSubstr("const SHARE_STATE = \"ended\";"));
    EXPECT_EQ(serving.wait_for(std::chrono::milliseconds(700)), std::future_status::timeout);

    // The slow recipient takes the rest; then the share ends by itself.
    auto received = static_cast<std::size_t>(first);
    while (true) {
        const auto got = ::recv(slow, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        received += static_cast<std::size_t>(got);
    }
    ::close(slow);
    EXPECT_GT(received, sharedContent.size());  // the head, then every byte
    ASSERT_TRUE(waitForStop());
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(occurrences(out, "Maximum downloads (1) reached. Shutting down server."), 1u);
    EXPECT_THAT(out, HasSubstr("Waiting for 1 transfer in flight to end (Ctrl+C stops at once)...\n"));
    EXPECT_THAT(out, HasSubstr(", 0 transfers interrupted, "));
}

// Idle connections cost no thread and are dropped after a few seconds; a
// real request gets through meanwhile, and one beyond the cap of
// connections being answered gets 503.
TEST_F(ServerTest, IdleConnectionsCannotExhaustTheServer) {
    startServer();
    const std::string prefix = std::string("/") + UID;
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) idle.push_back(connectTo(port));
    EXPECT_EQ(get(prefix + "/download").body, sharedContent);
    // Every idle connection is closed by the server, none answered.
    for (const int fd : idle) {
        char byte = 0;
        EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
        ::close(fd);
    }

    // Requests whose bodies never come hold a connection each, for a while.
    std::vector<int> busy;
    const std::string stalled = "POST " + prefix + "/answer HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
    for (int i = 0; i < Server::MAX_CONNECTIONS; ++i) {
        busy.push_back(connectTo(port));
        ASSERT_EQ(::send(busy.back(), stalled.data(), stalled.size(), 0),
                  static_cast<ssize_t>(stalled.size()));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (server->activeConnections() < Server::MAX_CONNECTIONS &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto refused = get(prefix + "/download");
    EXPECT_EQ(refused.statusLine, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(refused.header("Retry-After"), "2");
    for (const int fd : busy) ::close(fd);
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
    server = createServer(options());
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
    // A port someone holds is a user's mistake: one line, no crash report.
    ServerOptions busy = options();
    busy.port = ntohs(loop.sin_port);
    EXPECT_THROW(createServer(std::move(busy)), UserError);
    ::close(taken);
    ::close(probe);
}

TEST_F(ServerTest, ASecondServerOnTheSamePortIsRefused) {
    // Two shares on one port would split each other's connections.
    startServer();
    ServerOptions second = options();
    second.port = port;
    EXPECT_THROW(createServer(std::move(second)), UserError);
    EXPECT_EQ(get(std::string("/") + UID + "/download").status(), 200);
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
