#include "bases/Utils/FormatSize.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace pwg {
namespace {

struct SizeCase {
    long double size;
    std::optional<int> decimal;
    std::optional<bool> plural;
    const char* expected;
};

TEST(FormatSizeTest, WritesSizesWithTheDefaultRules) {
    const SizeCase cases[] = {
        {0, {}, {}, "0 Bytes"},
        {1, {}, {}, "1 Bytes"},
        {512, {}, {}, "512 Bytes"},
        {999, {}, {}, "999 Bytes"},
        {1000, {}, {}, "1K"},
        {1024, {}, {}, "1K"},
        {1025, {}, {}, "1K"},
        {1500, {}, {}, "2K"},
        {2500, {}, {}, "2K"},  // ties go to the even neighbour, as fixed-point text does
        {999999, {}, {}, "1000K"},
        // One million is exactly rank 2; a floating logarithm puts it at 1.999...
        {1000000, {}, {}, "1M"},
        {1500000, {}, {}, "2M"},
        {1000000000, {}, {}, "1G"},
        {1073741823, {}, {}, "1G"},
        {1073741824, {}, {}, "1.1G"},
        {1000000000000, {}, {}, "1.0T"},
        {1099511627776, {}, {}, "1.10T"},
        {1e15L, {}, {}, "1.00P"},
        {1e18L, {}, {}, "1.00E"},
        {1e24L, {}, {}, "1.00Y"},
        {1e27L, {}, {}, "1000.00Y"},  // nothing above Y
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatSize(c.size, c.decimal, c.plural), c.expected) << double(c.size);
    }
}

TEST(FormatSizeTest, HonoursExplicitDecimalsAndPlural) {
    const SizeCase cases[] = {
        {1500000, 2, {}, "1.50M"},
        {1500, 1, {}, "1.5K"},
        {512, 2, {}, "512.00 Bytes"},
        {1, {}, false, "1 Byte"},
        {0, {}, false, "0 Byte"},
        {2048, {}, true, "2K"},  // prefixed units drop the plural ending anyway
        {1073741824, 0, {}, "1G"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatSize(c.size, c.decimal, c.plural), c.expected) << double(c.size);
    }
}

TEST(FormatSizeTest, IntegerAndFloatingArgumentsAgree) {
    EXPECT_EQ(formatSize(1500000), "2M");
    EXPECT_EQ(formatSize(std::int64_t{1099511627776}), "1.10T");
    EXPECT_EQ(formatSize(std::uint64_t{1000000}), "1M");
    EXPECT_EQ(formatSize(1500000.0), "2M");
    EXPECT_EQ(formatSize(1e6), "1M");
    // 2^63 - 1 keeps its exact value for the unit choice.
    EXPECT_EQ(formatSize(INT64_MAX), "9.22E");
}

TEST(FormatSizeTest, FractionsAndNegativeRates) {
    // Below one byte the value is written in bits.
    EXPECT_EQ(formatSize(0.5), "4 Bytes");
    EXPECT_EQ(formatSize(0.25, 1), "2.0 Bytes");
    // A rate over a count that went back keeps its sign.
    EXPECT_EQ(formatSize(-1000), "-1K");
    EXPECT_EQ(formatSize(-512), "-512 Bytes");
}

}  // namespace
}  // namespace pwg
