#pragma once
// How a share travels end-to-end encrypted: one "aes128gcm" stream (see
// Aes128Gcm.hpp) whose records are, in order,
//   0            the metadata: a JSON object with the content's "name",
//                "type" (media type) and "size", padded to a whole record,
//   1 .. D       the content, dataPerRecord() bytes each (the last one
//                padded to a whole record),
//   D + 1        the last record: {"sha256": hex} of the content, padded to
//                TRAILER_PLAIN_LENGTH bytes.
// Every record but the last has the same length, so a byte range of the
// stream maps onto whole records by arithmetic alone: a download resumed or
// fetched in parallel ranges needs no index. Whoever relays the stream learns
// its length, which gives the content's size rounded up to a record; the
// name, type, exact size and digest are sealed in records 0 and D + 1.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "bases/Content/Aes128Gcm.hpp"

namespace pwg {

struct EncryptedMetadata {
    std::string name;
    std::string type;
    std::uint64_t size = 0;
    // All members as sent, for what a newer sender adds.
    nlohmann::ordered_json info;
};

struct EncryptedLayout {
    // Content bytes per record, and the record size that follows from it.
    static constexpr std::uint32_t DATA_PER_RECORD = 64 * 1024;
    static constexpr std::uint32_t RECORD_SIZE = DATA_PER_RECORD + Aes128Gcm::RECORD_OVERHEAD;
    // The last record's plaintext (content, delimiter, padding) has one
    // length, so the stream's length is known before the digest is.
    static constexpr std::size_t TRAILER_PLAIN_LENGTH = 128;
    static constexpr std::size_t TRAILER_LENGTH = TRAILER_PLAIN_LENGTH + Aes128Gcm::TAG_LENGTH;
    // The largest record a receiver accepts: it holds a few records at once.
    static constexpr std::uint32_t MAX_RECORD_SIZE = 16 * 1024 * 1024;

    std::uint64_t headerLength = Aes128GcmHeader::FIXED_LENGTH;
    std::uint32_t recordSize = RECORD_SIZE;
    std::uint64_t contentSize = 0;

    std::uint64_t dataPerRecord() const { return recordSize - Aes128Gcm::RECORD_OVERHEAD; }
    // Records holding content (D above).
    std::uint64_t dataRecords() const {
        return (contentSize + dataPerRecord() - 1) / dataPerRecord();
    }
    std::uint64_t trailerSequence() const { return dataRecords() + 1; }
    // Where record `sequence` begins in the stream.
    std::uint64_t recordOffset(std::uint64_t sequence) const {
        return headerLength + sequence * recordSize;
    }
    // The record that holds the stream's byte at `offset` (past the header).
    std::uint64_t sequenceAt(std::uint64_t offset) const {
        return (offset - headerLength) / recordSize;
    }
    // Where the content of data record `sequence` (1 .. D) belongs, and how
    // many bytes of it the record holds.
    std::uint64_t contentOffset(std::uint64_t sequence) const {
        return (sequence - 1) * dataPerRecord();
    }
    std::uint64_t contentLength(std::uint64_t sequence) const;
    // The whole stream's length, as this program's encoder makes it.
    std::uint64_t streamLength() const { return recordOffset(trailerSequence()) + TRAILER_LENGTH; }
};

// The metadata record's content for the plain content's `info` (which has
// at least "name", "type" and "size"). ValueError when it does not fit in a
// record.
std::string encodeMetadata(const nlohmann::ordered_json& info, const EncryptedLayout& layout);
// The metadata a record carried; IntegrityError when it is not a JSON object
// with a string "name", a string "type" and a whole-number "size".
EncryptedMetadata parseMetadata(std::span<const std::uint8_t> content);

// The last record's content for the content's SHA-256 in hex, and its
// padding to TRAILER_PLAIN_LENGTH.
std::string encodeTrailer(const std::string& sha256);
std::size_t trailerPadding(const std::string& trailer);
// The hex SHA-256 the last record carried; IntegrityError when it has none.
std::string parseTrailer(std::span<const std::uint8_t> content);

}  // namespace pwg
