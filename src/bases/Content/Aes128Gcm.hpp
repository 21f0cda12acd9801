#pragma once
// The "aes128gcm" content coding of HTTP (RFC 8188). A stream is a header
// (salt, record size, key id) followed by records; each record is a piece of
// the content, a delimiter and optional zero padding, sealed with AES-128-GCM
// under a content key and nonce that HKDF-SHA-256 derives from the input key
// and the salt. The record's sequence number is mixed into its nonce, so
// records cannot be swapped, and only the last record carries the delimiter
// 2, so a stream cut short at a record boundary is noticed.
//
// Every cryptographic step is OpenSSL's EVP; nothing here is hand-made but
// the framing. A cipher object is immutable once built, so records may be
// sealed and opened from several threads at once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "bases/Kernel/Errors.hpp"

namespace pwg {

// Bytes that are not what the sender sealed: a record that fails its
// authentication (tampered, reordered, another key), a stream cut short or
// running on past its last record, or a malformed header or padding.
class IntegrityError : public Error {
  public:
    using Error::Error;
};

struct Aes128GcmHeader {
    static constexpr std::size_t SALT_LENGTH = 16;
    // salt, record size (4 bytes), key id length (1 byte)
    static constexpr std::size_t FIXED_LENGTH = SALT_LENGTH + 4 + 1;
    static constexpr std::size_t MAX_LENGTH = FIXED_LENGTH + 255;

    std::array<std::uint8_t, SALT_LENGTH> salt{};
    std::uint32_t recordSize = 0;
    std::string keyId{};

    std::size_t length() const { return FIXED_LENGTH + keyId.size(); }
    // The header's bytes; ValueError for a key id longer than 255 bytes or a
    // record size below the smallest one.
    std::string encode() const;

    // The header at the start of `bytes`; nothing while more bytes are needed
    // to read it whole. IntegrityError for a record size below the smallest
    // one or above `maxRecordSize` (a receiver holds one record at a time, so
    // it bounds what a sender can make it hold).
    static std::optional<Aes128GcmHeader> parse(std::span<const std::uint8_t> bytes,
                                                std::uint32_t maxRecordSize);
};

class Aes128Gcm {
  public:
    static constexpr std::size_t KEY_LENGTH = 16;
    static constexpr std::size_t NONCE_LENGTH = 12;
    static constexpr std::size_t TAG_LENGTH = 16;
    // Authentication tag and delimiter: what a record adds to its content
    // at the least.
    static constexpr std::size_t RECORD_OVERHEAD = TAG_LENGTH + 1;
    // A record must hold at least one byte of content besides its overhead.
    static constexpr std::uint32_t MIN_RECORD_SIZE = RECORD_OVERHEAD + 1;

    // Derives the content key and the nonce from the input key (any length
    // but empty; a share's key has KEY_LENGTH bytes) and the header's salt.
    Aes128Gcm(std::span<const std::uint8_t> inputKey,
              std::span<const std::uint8_t, Aes128GcmHeader::SALT_LENGTH> salt);
    ~Aes128Gcm();
    Aes128Gcm(const Aes128Gcm&) = delete;
    Aes128Gcm& operator=(const Aes128Gcm&) = delete;

    // The derived values (the RFC's CEK and NONCE), for checks against
    // published examples.
    const std::array<std::uint8_t, KEY_LENGTH>& contentKey() const { return contentKey_; }
    const std::array<std::uint8_t, NONCE_LENGTH>& nonceBase() const { return nonceBase_; }

    // Bytes of a sealed record holding `contentLength` bytes and `padding`
    // zeros after its delimiter.
    static std::size_t sealedLength(std::size_t contentLength, std::size_t padding) {
        return contentLength + padding + RECORD_OVERHEAD;
    }

    // Seals record number `sequence` (counted from 0 after the header) into
    // `out`, which must be sealedLength(content.size(), padding) bytes long
    // and may not overlap `content`.
    void seal(std::uint64_t sequence, std::span<const std::uint8_t> content, bool last,
              std::size_t padding, std::span<std::uint8_t> out) const;

    struct Opened {
        std::size_t contentLength = 0;  // the content is out[0, contentLength)
        bool last = false;              // the record ends the stream
    };
    // Opens record number `sequence` into `out` (at least record.size() -
    // TAG_LENGTH bytes; it may be the record's own buffer). IntegrityError
    // when the record fails its authentication, is too short, or has no
    // delimiter before its padding.
    Opened open(std::uint64_t sequence, std::span<const std::uint8_t> record,
                std::span<std::uint8_t> out) const;

  private:
    std::array<std::uint8_t, NONCE_LENGTH> nonceFor(std::uint64_t sequence) const;

    std::array<std::uint8_t, KEY_LENGTH> contentKey_{};
    std::array<std::uint8_t, NONCE_LENGTH> nonceBase_{};
};

}  // namespace pwg
