#include "bases/Progress/Progress.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "bases/Kernel/Output.hpp"
#include "bases/Utils/FormatSize.hpp"
#include "support/ProgressFakes.hpp"

namespace pwg {
namespace {

using test::columnsOf;
using test::FakeClock;
using test::RecordingOutput;

constexpr std::int64_t MIB = ONE_MB;

// A Progress on a fake clock whose callback lines are kept.
class ProgressTest : public ::testing::Test {
  protected:
    std::unique_ptr<Progress> logMode(std::int64_t total, double interval = 2.0) {
        return std::make_unique<Progress>(total, SizeFormatter{}, record(), interval, false,
                                          ProgressEnvironment{clock_.function(), nullptr});
    }
    std::unique_ptr<Progress> barMode(std::int64_t total, std::optional<int> columns = 200) {
        output_ = std::make_shared<RecordingOutput>(true, columns);
        return std::make_unique<Progress>(total, SizeFormatter{}, record(), 2.0, true,
                                          ProgressEnvironment{clock_.function(), output_});
    }
    LoggerCallback record() {
        return [this](const std::string& line) { lines_.push_back(line); };
    }

    FakeClock clock_;
    std::shared_ptr<RecordingOutput> output_;
    std::vector<std::string> lines_;
};

TEST_F(ProgressTest, FirstUpdateOfZeroLogsAtOnceWithSpeedZero) {
    auto progress = logMode(10 * MIB);
    progress->update(0);
    EXPECT_EQ(lines_, std::vector<std::string>{"Progress: 0 Bytes/10M (0.00%), 0 Bytes/sec"});
}

TEST_F(ProgressTest, LinesComeOnMultiplesOf5MiBOnTheIntervalOrWhenForced) {
    struct Step {
        double advance;
        std::int64_t count;
        bool force;
        const char* extra;
        const char* line;  // nullptr: no line
    };
    const Step steps[] = {
        {0.5, 1000, false, "", nullptr},
        {0.5, 5 * MIB, false, "", "Progress: 5M/21M (25.00%), 5M/sec"},
        {1.0, 6 * MIB, false, "", nullptr},
        {1.0, 7 * MIB, false, "P2P direct", "Progress: 7M/21M (35.00%), 1M/sec, P2P direct"},
        {0.25, 7 * MIB + 1, true, "", "Progress: 7M/21M (35.00%), 4 Bytes/sec"},
        {0.25, 7 * MIB + 2, false, "", nullptr},
        {0.25, 10 * MIB, false, "", "Progress: 10M/21M (50.00%), 6M/sec"},
        {0.25, 10 * MIB + 1, false, "", nullptr},
    };
    auto progress = logMode(20 * MIB);
    for (const auto& step : steps) {
        const std::size_t before = lines_.size();
        clock_.advance(step.advance);
        progress->update(step.count, step.force, step.extra);
        if (step.line) {
            ASSERT_EQ(lines_.size(), before + 1) << step.count;
            EXPECT_EQ(lines_.back(), step.line);
        } else {
            EXPECT_EQ(lines_.size(), before) << step.count;
        }
    }
}

TEST_F(ProgressTest, ASmallerCountIsLoggedAsIsWithANegativeSpeed) {
    auto progress = logMode(1000000);
    progress->update(2000, true);
    clock_.advance(1);
    progress->update(1000, true);
    EXPECT_EQ(lines_.back(), "Progress: 1K/1M (0.10%), -1K/sec");
}

TEST_F(ProgressTest, ZeroTotalShowsZeroPercentAndNoEstimate) {
    auto progress = logMode(0);
    clock_.advance(1);
    progress->update(0);
    EXPECT_EQ(lines_.back(), "Progress: 0 Bytes/0 Bytes (0.00%), 0 Bytes/sec");
    EXPECT_EQ(progress->getPercentage(), 0.0);
    EXPECT_TRUE(std::isinf(progress->getRemainingTime()));
    // More bytes than announced still read 0 %.
    clock_.advance(1);
    progress->update(10, true);
    EXPECT_EQ(lines_.back(), "Progress: 10 Bytes/0 Bytes (0.00%), 10 Bytes/sec");
    EXPECT_EQ(progress->getPercentage(), 0.0);
}

TEST_F(ProgressTest, SpeedAndEstimatesFollowTheClock) {
    auto progress = logMode(10000, 10.0);
    EXPECT_EQ(progress->getFormattedSpeed(), "0/sec");
    EXPECT_TRUE(std::isinf(progress->getRemainingTime()));

    clock_.advance(2);
    progress->update(4000);
    EXPECT_TRUE(lines_.empty());
    EXPECT_DOUBLE_EQ(progress->getSpeed(), 2000.0);
    EXPECT_EQ(progress->getFormattedSpeed(), "2K/sec");
    EXPECT_DOUBLE_EQ(progress->getElapsedTime(), 2.0);
    EXPECT_DOUBLE_EQ(progress->getRemainingTime(), 3.0);
    EXPECT_DOUBLE_EQ(progress->getPercentage(), 40.0);

    // A line moves the reference point of the speed.
    progress->update(4000, true);
    EXPECT_EQ(progress->getFormattedSpeed(), "0/sec");
}

TEST_F(ProgressTest, WriteInLogModeIsALogLine) {
    auto progress = logMode(100);
    progress->write("peer connected");
    EXPECT_EQ(lines_, std::vector<std::string>{"peer connected"});
}

TEST(ProgressDefaultsTest, DefaultCallbackPrintsTheLine) {
    testing::internal::CaptureStdout();
    {
        Progress progress(2048);
        progress.update(0);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Progress: 0 Bytes/2K (0.00%), 0 Bytes/sec\n");
}

TEST_F(ProgressTest, BarModeWritesNoProgressLines) {
    auto progress = barMode(20 * MIB);
    progress->update(0);
    clock_.advance(3);
    progress->update(5 * MIB, true);
    clock_.advance(1);
    progress->update(6 * MIB, true, "P2P direct");
    EXPECT_TRUE(lines_.empty());
    EXPECT_TRUE(output_->drawnLines().back().ends_with("] P2P direct"))
        << output_->drawnLines().back();

    progress->setPostfix({{"peer", "1"}, {"mode", "http"}});
    EXPECT_TRUE(output_->drawnLines().back().ends_with("]peer=1, mode=http"));
    EXPECT_TRUE(lines_.empty());
}

TEST_F(ProgressTest, ReachingTheTotalClosesTheBarAtFullAndSilencesIt) {
    auto progress = barMode(3 * MIB);
    clock_.advance(1);
    progress->update(MIB);
    clock_.advance(1);
    progress->update(3 * MIB);

    const std::string last = output_->drawnLines().back();
    EXPECT_EQ(last.rfind("Progress: 100%|", 0), 0u) << last;
    const auto barStart = last.find('|') + 1;
    const std::string bar = last.substr(barStart, last.find('|', barStart) - barStart);
    EXPECT_EQ(bar.find(' '), std::string::npos) << "bar not full: " << last;
    EXPECT_TRUE(output_->text().ends_with("\n"));
    EXPECT_EQ(progress->pbar(), nullptr);
    EXPECT_TRUE(progress->useBar());
    EXPECT_EQ(liveLine(), nullptr);

    const int writes = output_->writes();
    clock_.advance(5);
    progress->update(3 * MIB + 10, true);
    progress->update(0, true);
    progress->write("after the end");
    EXPECT_EQ(output_->writes(), writes);
    // With the bar gone a written text still reaches the callback, nothing else does.
    EXPECT_EQ(lines_, std::vector<std::string>{"after the end"});
}

// A transfer cut short keeps the share it reached: never 100 % unless done,
// not even at 99.96 %.
TEST_F(ProgressTest, LeavingTheScopeClosesTheBarWhereItStands) {
    {
        auto progress = barMode(10000);
        clock_.advance(1);
        progress->update(9996);
        EXPECT_EQ(output_->drawnLines().back().rfind("Progress:  99%|", 0), 0u);
    }
    EXPECT_EQ(output_->drawnLines().back().rfind("Progress:  99%|", 0), 0u);
    EXPECT_TRUE(output_->text().ends_with("\n"));
    EXPECT_EQ(liveLine(), nullptr);
}

TEST_F(ProgressTest, ASmallerCountDoesNotMoveTheBarBack) {
    auto progress = barMode(10000);
    clock_.advance(1);
    progress->update(2000);
    clock_.advance(1);
    progress->update(1000);
    ASSERT_NE(progress->pbar(), nullptr);
    EXPECT_EQ(progress->pbar()->n(), 2000);
    EXPECT_EQ(progress->transferred(), 1000);
}

TEST_F(ProgressTest, ABrokenBarFallsBackToLogMode) {
    auto progress = barMode(20 * MIB);
    output_->failAfter(output_->writes());
    clock_.advance(1);
    progress->update(MIB, true);
    ASSERT_EQ(lines_.size(), 2u);
    EXPECT_EQ(lines_[0], "Progress bar error: output closed");
    EXPECT_EQ(lines_[1], "Progress: 1M/21M (5.00%), 1M/sec");
    EXPECT_FALSE(progress->useBar());

    clock_.advance(2);
    progress->update(2 * MIB);  // the interval rule of log mode now applies
    EXPECT_EQ(lines_.size(), 3u);
    progress->write("note");
    EXPECT_EQ(lines_.back(), "note");
}

TEST_F(ProgressTest, ABarThatCannotDrawAtAllStartsInLogMode) {
    output_ = std::make_shared<RecordingOutput>(true, 80);
    output_->failAfter(0);
    Progress progress(100, SizeFormatter{}, record(), 2.0, true,
                      ProgressEnvironment{clock_.function(), output_});
    EXPECT_FALSE(progress.useBar());
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].rfind("Progress bar error: ", 0), 0u);
    progress.update(0);
    EXPECT_EQ(lines_.back(), "Progress: 0 Bytes/100 Bytes (0.00%), 0 Bytes/sec");
}

TEST_F(ProgressTest, WriteInBarModeGoesAboveTheBar) {
    auto progress = barMode(1000);
    progress->write("peer connected");
    EXPECT_TRUE(lines_.empty());
    const auto drawn = output_->drawnLines();
    ASSERT_GE(drawn.size(), 2u);
    EXPECT_EQ(drawn[drawn.size() - 2], "peer connected");
    EXPECT_EQ(drawn.back().rfind("Progress:   0%|", 0), 0u);
}

TEST_F(ProgressTest, TheBarIsAHundredColumnsOrTheTerminalsWidth) {
    for (int columns : {30, 80, 100, 250}) {
        auto progress = barMode(50 * MIB, columns);
        clock_.advance(1);
        progress->update(7 * MIB, false, "P2P direct");
        const std::string line = output_->drawnLines().back();
        EXPECT_EQ(columnsOf(line), static_cast<std::size_t>(std::min(columns, 100)))
            << columns << ": " << line;
    }
}

}  // namespace
}  // namespace pwg
