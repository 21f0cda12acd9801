#include "bases/Utils/Clipboard.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "bases/Kernel/Logger.hpp"
#include "support/TestEnvironment.hpp"
#include "support/UtilsXvfb.hpp"

namespace pwg {
namespace {

using test::ScopedEnv;
using test::TempDir;

const std::string COPIED = "The link has been copied to the clipboard.\n";
const std::string LINK = "https://5000.example.test/Ab3dE6gH";

class RecordingHandler : public LogHandler {
  public:
    void handle(const LogRecord& record) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(record.message);
    }
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

std::shared_ptr<RecordingHandler> recordUtilsLog() {
    auto handler = std::make_shared<RecordingHandler>();
    getLogger("Utils").named().addHandler(handler);
    return handler;
}

bool hasClipboardError(const RecordingHandler& log) {
    for (const auto& message : log.messages()) {
        if (message.rfind("Clipboard error: ", 0) == 0) return true;
    }
    return false;
}

std::string copyAndCapture(const std::string& text) {
    testing::internal::CaptureStdout();
    copy2Clipboard(text);
    return testing::internal::GetCapturedStdout();
}

TEST(ClipboardTest, WithoutAClipboardNothingIsPrintedAndTheErrorIsLogged) {
    ScopedEnv display{"DISPLAY", std::nullopt};
    ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
    auto log = recordUtilsLog();
    EXPECT_EQ(copyAndCapture(LINK), "");
    EXPECT_TRUE(hasClipboardError(*log));
}

// Stand-in clipboard tools on a PATH of their own, so each failure of a
// tool can be staged without a display.
class FakeToolsTest : public ::testing::Test {
  protected:
    void tool(const std::string& name, const std::string& body) {
        const auto path = dir_ / name;
        test::writeFile(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
    }
    std::string file(const std::string& name) const { return (dir_ / name).string(); }

    TempDir dir_;
    ScopedEnv path_{"PATH", dir_.path().string()};
    ScopedEnv display_{"DISPLAY", ":fake"};
    ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
};

TEST_F(FakeToolsTest, XclipGetsTheTextAndItsOutputStaysOffOurs) {
    tool("xclip", "/bin/cat > " + file("copied") + "\necho \"$@\" > " + file("args") +
                      "\necho tool-noise\necho tool-noise >&2");
    EXPECT_EQ(copyAndCapture(LINK), COPIED);
    EXPECT_EQ(test::readFile(file("copied")), LINK);
    EXPECT_EQ(test::readFile(file("args")), "-selection clipboard\n");
}

TEST_F(FakeToolsTest, XselStandsInWhenXclipFailsOrIsMissing) {
    tool("xsel", "/bin/cat > " + file("copied") + "\necho \"$@\" > " + file("args"));
    EXPECT_EQ(copyAndCapture(LINK), COPIED);  // no xclip at all
    EXPECT_EQ(test::readFile(file("args")), "--clipboard --input\n");

    tool("xclip", "exit 1");
    EXPECT_EQ(copyAndCapture("second"), COPIED);
    EXPECT_EQ(test::readFile(file("copied")), "second");
}

TEST_F(FakeToolsTest, OnWaylandTheXToolsStandInForAMissingOrFailingWlCopy) {
    ScopedEnv wayland{"WAYLAND_DISPLAY", "wayland-0"};
    tool("xclip", "/bin/cat > " + file("copied"));
    EXPECT_EQ(copyAndCapture(LINK), COPIED);  // no wl-copy at all
    EXPECT_EQ(test::readFile(file("copied")), LINK);

    tool("wl-copy", "exit 1");
    EXPECT_EQ(copyAndCapture("second"), COPIED);
    EXPECT_EQ(test::readFile(file("copied")), "second");

    tool("wl-copy", "/bin/cat > " + file("wayland"));
    EXPECT_EQ(copyAndCapture("third"), COPIED);
    EXPECT_EQ(test::readFile(file("wayland")), "third");
    EXPECT_EQ(test::readFile(file("copied")), "second");  // wl-copy first when it works

    // Without DISPLAY there is nothing to fall back to.
    ScopedEnv noDisplay{"DISPLAY", std::nullopt};
    tool("wl-copy", "exit 1");
    auto log = recordUtilsLog();
    EXPECT_EQ(copyAndCapture("fourth"), "");
    EXPECT_TRUE(hasClipboardError(*log));
    EXPECT_EQ(test::readFile(file("copied")), "second");
}

TEST_F(FakeToolsTest, FailingToolsAreLoggedNotPrinted) {
    tool("xclip", "exit 1");
    tool("xsel", "kill -9 $$");
    auto log = recordUtilsLog();
    EXPECT_EQ(copyAndCapture(LINK), "");
    EXPECT_TRUE(hasClipboardError(*log));
}

TEST_F(FakeToolsTest, AStuckToolIsEndedAndTheCallerGoesOn) {
    tool("xclip", "echo $$ > " + file("pid") + "\nexec /bin/sleep 60");
    auto log = recordUtilsLog();
    EXPECT_EQ(copyAndCapture(LINK), "");
    EXPECT_TRUE(hasClipboardError(*log));
    const pid_t stuck = std::stoi(test::readFile(file("pid")));
    EXPECT_EQ(::kill(stuck, 0), -1);
    EXPECT_EQ(errno, ESRCH);  // ended and reaped, not left as a zombie
}

TEST_F(FakeToolsTest, EmptyTextDoesNothing) {
    tool("xclip", "/usr/bin/touch " + file("ran"));
    EXPECT_EQ(copyAndCapture(""), "");
    EXPECT_FALSE(std::filesystem::exists(file("ran")));
}

TEST(ClipboardXvfbTest, CopiedTextReadsBackAndOnlyTheSelectionKeeperStays) {
    test::UtilsXvfb xvfb;
    ScopedEnv display{"DISPLAY", xvfb.display()};
    ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};

    EXPECT_EQ(copyAndCapture(LINK), COPIED);
    EXPECT_EQ(test::commandOutput("xclip -selection clipboard -o"), LINK);
    EXPECT_EQ(xvfb.processesOnDisplay("xclip").size(), 1u);

    const std::string second = LINK + "-second";
    EXPECT_EQ(copyAndCapture(second), COPIED);
    EXPECT_EQ(test::commandOutput("xclip -selection clipboard -o"), second);
    // The first keeper lost the selection and leaves on its own.
    for (int i = 0; i < 200 && xvfb.processesOnDisplay("xclip").size() > 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(xvfb.processesOnDisplay("xclip").size(), 1u);
}

}  // namespace
}  // namespace pwg
