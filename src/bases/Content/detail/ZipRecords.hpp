#pragma once
// The records of a ZIP archive whose entries are stored as they are, so that
// every record's size and place are known before a single byte of the files
// is read. Only the CRC-32 fields depend on the files' contents.
//
// Each entry is a local header followed by the file's bytes; the central
// directory follows the last entry, then the end records. The local header
// carries the CRC and the sizes itself (no data descriptor), so that readers
// that go through the archive as a stream, front to back, unpack it as well
// as those that start from the central directory.
//
// ZIP64 fields appear only where a value does not fit its classic field: a
// size or an offset of 0xFFFFFFFF or more, 0xFFFF entries or more. Names are
// UTF-8 (flag bit 11); times go in both the MS-DOS field (local time, as
// readers expect) and an extended-timestamp field (UTC); the Unix mode goes
// into the external attributes.
#include <cstdint>
#include <string>
#include <string_view>

namespace pwg::zip {

// What the records of one entry say.
struct EntryFields {
    std::string_view name;          // relative, '/'-separated; a folder's ends with '/'
    std::uint64_t size = 0;         // 0 for a folder
    std::uint32_t mode = 0;         // st_mode: the type and the permission bits
    std::int64_t modified = 0;      // seconds since the epoch, UTC
    std::uint32_t dosTime = 0;      // dosDateTime(modified), computed once per entry
    std::uint64_t localOffset = 0;  // where the entry's local header starts
};

// The MS-DOS date and time of `seconds` in local time (date in the high 16
// bits, time in the low 16), kept within the range the format has
// (1980 to 2107, two-second steps).
std::uint32_t dosDateTime(std::int64_t seconds);

// Sizes of the records of one entry, with its name and extra fields.
std::uint64_t localHeaderSize(const EntryFields& entry);
std::uint64_t centralRecordSize(const EntryFields& entry);
// Size of the records after the central directory.
std::uint64_t endRecordsSize(std::uint64_t entryCount, std::uint64_t centralOffset,
                             std::uint64_t centralSize);

// Append the records to `out`; each appends exactly the size above.
void appendLocalHeader(std::string& out, const EntryFields& entry, std::uint32_t crc);
void appendCentralRecord(std::string& out, const EntryFields& entry, std::uint32_t crc);
void appendEndRecords(std::string& out, std::uint64_t entryCount, std::uint64_t centralOffset,
                      std::uint64_t centralSize);

}  // namespace pwg::zip
