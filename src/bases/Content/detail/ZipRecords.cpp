#include "bases/Content/detail/ZipRecords.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <limits>

namespace pwg::zip {

namespace {

constexpr std::uint32_t LOCAL_HEADER_SIGNATURE = 0x04034b50;
constexpr std::uint32_t CENTRAL_RECORD_SIGNATURE = 0x02014b50;
constexpr std::uint32_t ZIP64_END_SIGNATURE = 0x06064b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;

constexpr std::uint64_t LOCAL_HEADER_FIXED = 30;
constexpr std::uint64_t CENTRAL_RECORD_FIXED = 46;
constexpr std::uint64_t ZIP64_END_SIZE = 56;
constexpr std::uint64_t ZIP64_LOCATOR_SIZE = 20;
constexpr std::uint64_t END_SIZE = 22;

constexpr std::uint16_t ZIP64_EXTRA_TAG = 0x0001;
constexpr std::uint16_t TIMESTAMP_EXTRA_TAG = 0x5455;  // "UT": Unix times in UTC
constexpr std::uint64_t TIMESTAMP_EXTRA_SIZE = 4 + 5;  // header, flags, modification time

// Names are UTF-8, whatever the reader's code page.
constexpr std::uint16_t UTF8_FLAG = 1 << 11;
// Made on Unix (so the external attributes carry a Unix mode), by a writer
// that knows ZIP64.
constexpr std::uint16_t VERSION_MADE_BY = (3 << 8) | 45;
constexpr std::uint32_t MSDOS_DIRECTORY = 0x10;

// A value at or above these does not fit its classic field, which then
// holds the marker and leaves the value to the ZIP64 fields.
constexpr std::uint64_t LIMIT_32 = 0xFFFFFFFF;
constexpr std::uint64_t LIMIT_16 = 0xFFFF;

void put16(std::string& out, std::uint64_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void put32(std::string& out, std::uint64_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void put64(std::string& out, std::uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8)
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

bool isFolder(const EntryFields& entry) {
    return S_ISDIR(entry.mode);
}
bool sizeNeedsZip64(const EntryFields& entry) {
    return entry.size >= LIMIT_32;
}
bool offsetNeedsZip64(const EntryFields& entry) {
    return entry.localOffset >= LIMIT_32;
}

bool hasTimestamp(const EntryFields& entry) {
    return entry.modified >= std::numeric_limits<std::int32_t>::min() &&
           entry.modified <= std::numeric_limits<std::int32_t>::max();
}

// The same in the local header and the central record, so that readers that
// compare the two find them agreeing.
std::uint16_t versionNeeded(const EntryFields& entry) {
    if (sizeNeedsZip64(entry) || offsetNeedsZip64(entry)) return 45;
    return isFolder(entry) ? 20 : 10;
}

std::uint64_t localExtraSize(const EntryFields& entry) {
    return (sizeNeedsZip64(entry) ? 4 + 16 : 0) + (hasTimestamp(entry) ? TIMESTAMP_EXTRA_SIZE : 0);
}

std::uint64_t centralZip64Size(const EntryFields& entry) {
    return (sizeNeedsZip64(entry) ? 16 : 0) + (offsetNeedsZip64(entry) ? 8 : 0);
}

std::uint64_t centralExtraSize(const EntryFields& entry) {
    const auto zip64 = centralZip64Size(entry);
    return (zip64 ? 4 + zip64 : 0) + (hasTimestamp(entry) ? TIMESTAMP_EXTRA_SIZE : 0);
}

void appendTimestamp(std::string& out, const EntryFields& entry) {
    if (!hasTimestamp(entry)) return;
    put16(out, TIMESTAMP_EXTRA_TAG);
    put16(out, 5);
    out.push_back(1);  // the modification time follows
    put32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(entry.modified)));
}

bool endNeedsZip64(std::uint64_t entryCount, std::uint64_t centralOffset,
                   std::uint64_t centralSize) {
    return entryCount >= LIMIT_16 || centralOffset >= LIMIT_32 || centralSize >= LIMIT_32;
}

}  // namespace

std::uint32_t dosDateTime(std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (!::localtime_r(&time, &local) || local.tm_year < 80)
        return std::uint32_t{(1 << 5) | 1} << 16;  // 1980-01-01 00:00
    if (local.tm_year > 207)
        return (std::uint32_t{(127 << 9) | (12 << 5) | 31} << 16) | (23 << 11) | (59 << 5) | 29;
    const auto date = static_cast<std::uint32_t>(((local.tm_year - 80) << 9) |
                                                 ((local.tm_mon + 1) << 5) | local.tm_mday);
    const auto clock = static_cast<std::uint32_t>((local.tm_hour << 11) | (local.tm_min << 5) |
                                                  (std::min(local.tm_sec, 59) / 2));
    return (date << 16) | clock;
}

std::uint64_t localHeaderSize(const EntryFields& entry) {
    return LOCAL_HEADER_FIXED + entry.name.size() + localExtraSize(entry);
}

std::uint64_t centralRecordSize(const EntryFields& entry) {
    return CENTRAL_RECORD_FIXED + entry.name.size() + centralExtraSize(entry);
}

std::uint64_t endRecordsSize(std::uint64_t entryCount, std::uint64_t centralOffset,
                             std::uint64_t centralSize) {
    return (endNeedsZip64(entryCount, centralOffset, centralSize)
                ? ZIP64_END_SIZE + ZIP64_LOCATOR_SIZE
                : 0) +
           END_SIZE;
}

void appendLocalHeader(std::string& out, const EntryFields& entry, std::uint32_t crc) {
    const bool zip64 = sizeNeedsZip64(entry);
    put32(out, LOCAL_HEADER_SIGNATURE);
    put16(out, versionNeeded(entry));
    put16(out, UTF8_FLAG);
    put16(out, 0);  // stored
    put16(out, entry.dosTime & 0xFFFF);
    put16(out, entry.dosTime >> 16);
    put32(out, crc);
    put32(out, zip64 ? LIMIT_32 : entry.size);  // compressed size: the same, stored
    put32(out, zip64 ? LIMIT_32 : entry.size);
    put16(out, entry.name.size());
    put16(out, localExtraSize(entry));
    out.append(entry.name);
    if (zip64) {
        put16(out, ZIP64_EXTRA_TAG);
        put16(out, 16);
        put64(out, entry.size);
        put64(out, entry.size);
    }
    appendTimestamp(out, entry);
}

void appendCentralRecord(std::string& out, const EntryFields& entry, std::uint32_t crc) {
    const bool bigSize = sizeNeedsZip64(entry);
    const bool bigOffset = offsetNeedsZip64(entry);
    put32(out, CENTRAL_RECORD_SIGNATURE);
    put16(out, VERSION_MADE_BY);
    put16(out, versionNeeded(entry));
    put16(out, UTF8_FLAG);
    put16(out, 0);
    put16(out, entry.dosTime & 0xFFFF);
    put16(out, entry.dosTime >> 16);
    put32(out, crc);
    put32(out, bigSize ? LIMIT_32 : entry.size);
    put32(out, bigSize ? LIMIT_32 : entry.size);
    put16(out, entry.name.size());
    put16(out, centralExtraSize(entry));
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    put32(out,
          (std::uint32_t{entry.mode & 0xFFFF} << 16) | (isFolder(entry) ? MSDOS_DIRECTORY : 0));
    put32(out, bigOffset ? LIMIT_32 : entry.localOffset);
    out.append(entry.name);
    if (const auto zip64 = centralZip64Size(entry)) {
        // Only the values whose classic field holds the marker, in this order.
        put16(out, ZIP64_EXTRA_TAG);
        put16(out, zip64);
        if (bigSize) {
            put64(out, entry.size);
            put64(out, entry.size);
        }
        if (bigOffset) put64(out, entry.localOffset);
    }
    appendTimestamp(out, entry);
}

void appendEndRecords(std::string& out, std::uint64_t entryCount, std::uint64_t centralOffset,
                      std::uint64_t centralSize) {
    if (endNeedsZip64(entryCount, centralOffset, centralSize)) {
        put32(out, ZIP64_END_SIGNATURE);
        put64(out, ZIP64_END_SIZE - 12);  // the record's size after this field
        put16(out, VERSION_MADE_BY);
        put16(out, 45);
        put32(out, 0);  // this disk
        put32(out, 0);  // the disk where the central directory starts
        put64(out, entryCount);
        put64(out, entryCount);
        put64(out, centralSize);
        put64(out, centralOffset);

        put32(out, ZIP64_LOCATOR_SIGNATURE);
        put32(out, 0);
        put64(out, centralOffset + centralSize);  // where the ZIP64 end record starts
        put32(out, 1);                            // disks in all
    }
    put32(out, END_SIGNATURE);
    put16(out, 0);
    put16(out, 0);
    put16(out, std::min(entryCount, LIMIT_16));
    put16(out, std::min(entryCount, LIMIT_16));
    put32(out, std::min(centralSize, LIMIT_32));
    put32(out, std::min(centralOffset, LIMIT_32));
    put16(out, 0);  // comment
}

}  // namespace pwg::zip
