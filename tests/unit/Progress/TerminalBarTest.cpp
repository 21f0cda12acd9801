#include "bases/Progress/TerminalBar.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "bases/Kernel/Output.hpp"
#include "bases/Progress/SizeFormattingBar.hpp"
#include "support/ProgressFakes.hpp"

namespace pwg {
namespace {

using test::columnsOf;
using test::FakeClock;
using test::RecordingOutput;

std::size_t count(const std::string& text, const std::string& piece) {
    std::size_t found = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++found;
    }
    return found;
}

BarOptions optionsFor(const std::shared_ptr<RecordingOutput>& output, const FakeClock& clock) {
    BarOptions options;
    options.output = output;
    options.clock = clock.function();
    options.ncols = 100;
    return options;
}

TEST(TerminalBarTest, SizeBarShowsSizesRateAndTimes) {
    FakeClock clock;
    auto output = std::make_shared<RecordingOutput>(true, 200);
    auto bar = createProgressBar(2000000, "Progress", {}, optionsFor(output, clock));

    const std::string first = bar->renderLine();
    EXPECT_EQ(first.rfind("Progress:   0%|", 0), 0u) << first;
    EXPECT_TRUE(first.ends_with("| 0 Bytes/2M [00:00<?, 0/sec]")) << first;

    clock.advance(2);
    bar->update(1000000);
    const std::string line = output->drawnLines().back();
    EXPECT_EQ(line.rfind("Progress:  50%|", 0), 0u) << line;
    EXPECT_TRUE(line.ends_with("| 1M/2M [00:02<00:02, 500K/sec]")) << line;
    EXPECT_EQ(columnsOf(line), 100u);
    // Half of the bar is full blocks.
    const std::size_t barWidth = 100 - columnsOf("Progress:  50%|| 1M/2M [00:02<00:02, 500K/sec]");
    EXPECT_EQ(count(line, "█"), barWidth / 2) << line;
}

TEST(TerminalBarTest, PlainBarScalesItsOwnUnits) {
    FakeClock clock;
    auto output = std::make_shared<RecordingOutput>(true, 200);
    BarOptions options = optionsFor(output, clock);
    options.total = 2000000;
    options.unit = "B";
    options.unitScale = true;
    TerminalBar bar(options);
    clock.advance(2);
    bar.update(1000000);
    EXPECT_TRUE(bar.renderLine().ends_with("| 1.00MB/2.00MB [00:02<00:02, 500kB/s]"))
        << bar.renderLine();
}

TEST(TerminalBarTest, LinesNeverExceedTheTerminal) {
    for (int columns : {20, 45, 80, 150}) {
        FakeClock clock;
        auto output = std::make_shared<RecordingOutput>(true, columns);
        auto bar = createProgressBar(123456789, "Progress", {}, optionsFor(output, clock));
        for (int step = 1; step <= 10; ++step) {
            clock.advance(0.5);
            bar->update(12345678);
        }
        bar->setPostfixText(" P2P direct");
        bar->close();
        const std::size_t width = static_cast<std::size_t>(std::min(columns, 100));
        for (const auto& line : output->drawnLines()) {
            EXPECT_LE(columnsOf(line), width) << columns << ": " << line;
        }
    }
}

TEST(TerminalBarTest, OffTerminalLinesAreWholeAndSparing) {
    FakeClock clock;
    auto output = std::make_shared<RecordingOutput>(false, std::nullopt);
    auto bar = createProgressBar(4000, "Progress", {}, optionsFor(output, clock));
    for (int step = 0; step < 400; ++step) {  // 20 seconds in 50 ms steps
        clock.advance(0.05);
        bar->update(10);
    }
    bar->close();
    bar->close();

    EXPECT_EQ(output->text().find('\r'), std::string::npos);
    EXPECT_EQ(output->text().find("\x1b"), std::string::npos);
    const auto lines = output->drawnLines();
    EXPECT_GE(lines.size(), 4u);
    EXPECT_LE(lines.size(), 6u);  // the first line, one per 5 s, the final line
    EXPECT_EQ(count(output->text(), "Progress: 100%|"), 1u) << output->text();
    EXPECT_EQ(lines.back().rfind("Progress: 100%|", 0), 0u);
}

TEST(TerminalBarTest, PrintedLinesGoAboveTheLiveBar) {
    FakeClock clock;
    auto output = std::make_shared<RecordingOutput>(true, 80);
    auto bar = createProgressBar(1000, "Progress", {}, optionsFor(output, clock));
    clock.advance(1);
    bar->update(500);
    const std::string barLine = bar->lastLine();

    testing::internal::CaptureStdout();
    flushPrint("printed by someone else");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "printed by someone else\n");
    // The bar line was cleared before the print and drawn again after it.
    EXPECT_TRUE(output->text().ends_with("\r\x1b[K\r" + barLine + "\x1b[K")) << output->text();

    bar->write("written through the bar");
    const auto lines = output->drawnLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "written through the bar");
    EXPECT_EQ(lines.back(), barLine);

    bar->close();
    EXPECT_TRUE(output->text().ends_with("\n"));
    EXPECT_EQ(liveLine(), nullptr);
}

// Concurrent transfers: each live bar keeps a line of its own at the bottom.
TEST(TerminalBarTest, LiveBarsKeepALineEach) {
    FakeClock clock;
    auto output = std::make_shared<RecordingOutput>(true, 80);
    auto first = createProgressBar(1000, "Progress", {}, optionsFor(output, clock));
    auto second = createProgressBar(2000, "Progress", {}, optionsFor(output, clock));
    clock.advance(1);
    first->update(500);
    // The whole block is drawn again: up one line, the first bar, then the second below it.
    EXPECT_TRUE(output->text().ends_with("\r\x1b[1A" + first->lastLine() + "\x1b[K\n" +
                                         second->lastLine() + "\x1b[K"))
        << output->text();

    testing::internal::CaptureStdout();
    flushPrint("printed by someone else");
    testing::internal::GetCapturedStdout();
    // The block was cleared from its first line down, then drawn again below the print.
    EXPECT_TRUE(output->text().ends_with("\r\x1b[1A\x1b[J\r" + first->lastLine() + "\x1b[K\n" +
                                         second->lastLine() + "\x1b[K"))
        << output->text();

    first->close();
    // The finished bar's last line stays above; the running one is drawn below it.
    const auto lines = output->drawnLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], first->lastLine());
    EXPECT_EQ(lines.back(), second->lastLine());
    EXPECT_NE(liveLine(), nullptr);
    second->close();
    EXPECT_EQ(liveLine(), nullptr);
}

TEST(TerminalBarTest, IntervalsReadAsMinutesOrHours) {
    const std::pair<std::optional<double>, const char*> cases[] = {
        {0.0, "00:00"},      {59.9, "00:59"},
        {65, "01:05"},       {3599, "59:59"},
        {3600, "1:00:00"},   {3725, "1:02:05"},
        {std::nullopt, "?"}, {std::numeric_limits<double>::infinity(), "?"},
    };
    for (const auto& [seconds, expected] : cases) {
        EXPECT_EQ(formatInterval(seconds), expected);
    }
}

}  // namespace
}  // namespace pwg
