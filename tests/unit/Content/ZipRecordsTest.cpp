// The records of a stored ZIP entry at the edges of their fields: MS-DOS
// times, and the classic fields' marker value, from which on a value goes
// into the ZIP64 fields.
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "bases/Content/detail/ZipRecords.hpp"

namespace pwg {
namespace {

// Reads width bytes starting at "at" as a little-endian number, shifting in the highest byte
// first. bytes.at throws if the record is shorter than expected, so a short record fails the test
// instead of being read past its end.
std::uint64_t little(const std::string& bytes, std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value =
            (value << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
    return value;
}

// MS-DOS packs the date into the high 16 bits as (year-1980)<<9 | month<<5 | day. It packs the
// time into the low 16 bits as hour<<11 | minute<<5 | second/2.
TEST(ZipRecordsTest, TimesOutsideTheMsDosRangeAreKeptAtItsEdges) {
    // Year 1970 lies below the format's 1980 base, so the date is held at month 1, day 1 of the
    // base year, with a zero time.
    EXPECT_EQ(zip::dosDateTime(0), (1u << 5 | 1u) << 16) << "1970 becomes 1980-01-01";
    // The 7-bit year field reaches at most 1980+127 = 2107. Later times are held at 2107-12-31.
    EXPECT_EQ(zip::dosDateTime(7258118400) >> 16, (127u << 9) | (12u << 5) | 31u) << "2200";
    std::tm local{};
    // tm_year counts from 1900 and tm_mon from 0, so this is 2024-02-29 13:45:31 local time.
    // tm_isdst -1 lets mktime decide on daylight saving.
    local.tm_year = 124;
    local.tm_mon = 1;
    local.tm_mday = 29;
    local.tm_hour = 13;
    local.tm_min = 45;
    local.tm_sec = 31;
    local.tm_isdst = -1;
    // 2024-1980 = 44. The odd 31 seconds halve to 15, dropping the last second.
    EXPECT_EQ(zip::dosDateTime(std::mktime(&local)),
              ((44u << 9 | 2u << 5 | 29u) << 16) | (13u << 11 | 45u << 5 | 15u));
}

// In a 32-bit field 0xFFFFFFFF itself means "look in the ZIP64 field", so the marker already moves
// into ZIP64 while one less stays classic. Each case checks size and offset on their own and
// together.
TEST(ZipRecordsTest, ValuesFromTheMarkerOnGoIntoZip64Fields) {
    constexpr std::uint64_t MARKER = 0xFFFFFFFF;
    const struct {
        std::uint64_t size, offset;
    } cases[] = {{MARKER - 1, 0}, {MARKER, 0}, {1, MARKER - 1}, {1, MARKER}, {MARKER, MARKER}};
    for (const auto& [size, offset] : cases) {
        SCOPED_TRACE(std::to_string(size) + " bytes at " + std::to_string(offset));
        const zip::EntryFields entry{.name = "a",
                                     .size = size,
                                     .mode = S_IFREG | 0644,
                                     .modified = 1700000000,
                                     .localOffset = offset};
        const bool bigSize = size >= MARKER, bigOffset = offset >= MARKER;

        std::string local;
        // The local header keeps the CRC at 14, the two sizes at 18 and 22, and the name at 30.
        // With the one-byte name "a", the ZIP64 extra field starts at 31 with id 0x0001 and its
        // length, followed by the two 8-byte sizes.
        zip::appendLocalHeader(local, entry, 0x12345678);
        ASSERT_EQ(local.size(), zip::localHeaderSize(entry));
        EXPECT_EQ(little(local, 14, 4), 0x12345678u);
        EXPECT_EQ(little(local, 18, 4), bigSize ? MARKER : size);
        EXPECT_EQ(little(local, 22, 4), bigSize ? MARKER : size);
        if (bigSize) {
            EXPECT_EQ(little(local, 31, 2), 0x0001u);  // right after the name
            EXPECT_EQ(little(local, 35, 8), size);
            EXPECT_EQ(little(local, 43, 8), size);
        }

        std::string central;
        // The central record has version-needed at 6 (45 with ZIP64, 10 without), the uncompressed
        // size at 24, the Unix mode in the high half of the attributes at 38, and the local offset
        // at 42. Its extra data counts 16 bytes for the two sizes plus 8 for the offset, so the
        // offset lands at 51, or at 67 after the sizes.
        zip::appendCentralRecord(central, entry, 0x12345678);
        ASSERT_EQ(central.size(), zip::centralRecordSize(entry));
        EXPECT_EQ(little(central, 6, 2), bigSize || bigOffset ? 45u : 10u);
        EXPECT_EQ(little(central, 24, 4), bigSize ? MARKER : size);
        EXPECT_EQ(little(central, 42, 4), bigOffset ? MARKER : offset);
        EXPECT_EQ(little(central, 38, 4) >> 16, S_IFREG | 0644u);
        if (bigSize || bigOffset) {
            EXPECT_EQ(little(central, 47, 2), 0x0001u);
            EXPECT_EQ(little(central, 49, 2), (bigSize ? 16u : 0u) + (bigOffset ? 8u : 0u));
            if (bigSize) {
                EXPECT_EQ(little(central, 51, 8), size);
            }
            if (bigOffset) {
                EXPECT_EQ(little(central, bigSize ? 67 : 51, 8), offset);
            }
        }
    }
    // The end records: 0xFFFF entries already need the ZIP64 count.
    for (const std::uint64_t count : {0xFFFEull, 0xFFFFull}) {
        // 0xFFFE entries need only the 22-byte end record. 0xFFFF is the marker, so the 56-byte
        // ZIP64 end record and its 20-byte locator come first: 98 bytes. The classic count sits 12
        // bytes before the end and holds the count capped at 0xFFFF.
        std::string end;
        zip::appendEndRecords(end, count, 100, 200);
        ASSERT_EQ(end.size(), zip::endRecordsSize(count, 100, 200));
        EXPECT_EQ(end.size(), count == 0xFFFF ? 98u : 22u);
        EXPECT_EQ(little(end, end.size() - 12, 2), std::min<std::uint64_t>(count, 0xFFFF));
    }
}

}  // namespace
}  // namespace pwg
