// The file name `pwg get` saves under comes from the sender: it must never
// lead out of the current folder or make a hidden file.
#include "core/Get/SaveName.hpp"

#include <gtest/gtest.h>

#include "core/Get/DownloadOutput.hpp"

namespace pwg::get {
namespace {

TEST(SaveNameTest, ProposedNamesAreMadeHarmless) {
    const std::pair<std::string, std::string> cases[] = {
        {"report.pdf", "report.pdf"},
        {"r\u00e9sum\u00e9 final.txt", "r\u00e9sum\u00e9 final.txt"},
        {"../../etc/passwd", "passwd"},
        {"/etc/passwd", "passwd"},
        {"..\\..\\windows\\win.ini", "win.ini"},
        {".bashrc", "bashrc"},
        {"..", "download"},
        {"", "download"},
        {"dir/", "download"},
        {"a\nb\x1b[31mc\x7f.txt", "ab[31mc.txt"},
        {"  name.txt. ", "name.txt"},
        {std::string(300, 'a') + ".txt", std::string(255, 'a')},
        // Cut at 255 bytes without splitting a character.
        {std::string(254, 'a') + "\u00e9", std::string(254, 'a')},
    };
    for (const auto& [proposed, expected] : cases) {
        SCOPED_TRACE(proposed);
        EXPECT_EQ(safeFileName(proposed), expected);
    }
}

TEST(SaveNameTest, ContentDispositionNames) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        // The share's own form: percent-encoded UTF-8, no quotes.
        {"attachment; filename=r%C3%A9sum%C3%A9%20final.txt", "r\u00e9sum\u00e9 final.txt"},
        {"attachment; filename*=UTF-8''na%C3%AFve.txt", "na\u00efve.txt"},
        {"attachment; filename=\"plain.txt\"; filename*=UTF-8''better.txt", "better.txt"},
        {"attachment; filename=\"quoted \\\"name\\\".txt\"", "quoted \"name\".txt"},
        {"attachment; FILENAME=upper.txt", "upper.txt"},
        {"attachment; filename*=ISO-8859-1''latin.txt", std::nullopt},
        {"attachment", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [header, expected] : cases) {
        SCOPED_TRACE(header);
        EXPECT_EQ(contentDispositionName(header), expected);
    }
}

TEST(SaveNameTest, ByteRangesMergeAndReportWhatIsMissing) {
    ByteRanges ranges;
    ranges.add(10, 20);
    ranges.add(30, 40);
    ranges.add(20, 25);  // touches the first
    ranges.add(35, 50);  // overlaps the second
    ranges.add(5, 5);    // empty
    using Gaps = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    EXPECT_EQ(ranges.missing(0, 60), (Gaps{{0, 10}, {25, 30}, {50, 60}}));
    EXPECT_EQ(ranges.missing(12, 33), (Gaps{{25, 30}}));
    EXPECT_EQ(ranges.missing(30, 50), Gaps{});
    EXPECT_EQ(ranges.total(), 35u);
    EXPECT_TRUE(ranges.contains(11, 25));
    EXPECT_FALSE(ranges.contains(24, 31));
    ranges.add(0, 100);
    EXPECT_EQ(ranges.ranges().size(), 1u);
}

}  // namespace
}  // namespace pwg::get
