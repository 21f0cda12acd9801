// A shared file changed, replaced or deleted while it is shared: no byte of
// another version reaches a recipient, the recipient is told without the
// file's path, and the share ends with one line for the sharer.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include "ServerFixture.hpp"

namespace pwg::test {
namespace {

namespace fs = std::filesystem;

class ContentChangeTest : public ServerTest {
  protected:
    fs::path sharedPath() const { return dir.path() / "share" / fileName; }

    // start() raised a ContentChangedError naming the file; answers its line.
    std::string endLine() {
        try {
            EXPECT_TRUE(waitForStop());
        } catch (const ContentChangedError& e) {
            return e.what();
        }
        ADD_FAILURE() << "the share did not end with a ContentChangedError";
        return {};
    }
};

struct Change {
    const char* name;
    std::function<void(const fs::path&)> apply;
    const char* said;
};

TEST_F(ContentChangeTest, AChangeBeforeTheDownloadIsRefusedAndEndsTheShare) {
    const std::vector<Change> changes = {
        {"rewritten in place, same size",
         [](const fs::path& path) {
             writeFile(path, std::string(5000, 'x'));
             fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(2));
         },
         "was modified"},
        {"grown",
         [](const fs::path& path) {
             std::ofstream(path, std::ios::app | std::ios::binary) << "more";
         },
         "was modified"},
        {"deleted", [](const fs::path& path) { fs::remove(path); }, "was deleted or moved"},
        {"replaced",
         [](const fs::path& path) {
             writeFile(path.string() + ".new", "another file");
             fs::rename(path.string() + ".new", path);
         },
         "was replaced"},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        writeFile(sharedPath(), sharedContent);
        startServer();
        change.apply(sharedPath());
        const Response answer = get(std::string("/") + UID + "/download");
        EXPECT_EQ(answer.status(), 410);
        EXPECT_NE(answer.body.find("changed the file"), std::string::npos) << answer.body;
        // The recipient learns nothing of the sharer's folders or the file's name.
        EXPECT_EQ(answer.raw.find(dir.path().string()), std::string::npos);
        EXPECT_EQ(answer.raw.find("report 2024"), std::string::npos);
        const std::string line = endLine();
        EXPECT_NE(line.find(fileName), std::string::npos) << line;
        EXPECT_NE(line.find(change.said), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        server.reset();
    }
}

TEST_F(ContentChangeTest, AFileGrownDuringTheDownloadEndsItUnfinishedWithTheAnnouncedBytesOnly) {
    // Larger than what loopback's socket buffers hold, so the transfer is
    // still running when the file grows.
    sharedContent = patternBytes(40 * 1024 * 1024);
    writeFile(sharedPath(), sharedContent);
    startServer();
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    const std::string request = requestText("GET", std::string("/") + UID + "/download");
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string raw;
    char buffer[65536];
    while (raw.size() < 1024 * 1024) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    std::ofstream(sharedPath(), std::ios::app | std::ios::binary) << "appended";
    int lastError = 0;
    while (true) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            lastError = n < 0 ? errno : 0;
            break;
        }
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const Response answer = parseResponse(raw);
    EXPECT_EQ(answer.status(), 200);
    EXPECT_EQ(answer.header("Content-Length"), std::to_string(sharedContent.size()));
    // Cut off, with an error rather than a clean end, and never past what was announced.
    EXPECT_LT(answer.body.size(), sharedContent.size());
    EXPECT_EQ(lastError, ECONNRESET);
    EXPECT_EQ(answer.body, sharedContent.substr(0, answer.body.size()));
    EXPECT_NE(endLine().find("was modified"), std::string::npos);
    EXPECT_EQ(server->downloadCount(), 0);
}

}  // namespace
}  // namespace pwg::test
