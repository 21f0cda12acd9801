/*
 * Serves an encrypted stream as byte ranges, built only when asked for. read() copies the encoded
 * header bytes directly; past them it finds the record an offset falls in, gets it sealed through
 * record(), and copies the part asked for. The constructor fixes everything that does not depend
 * on the content: the salt, the encoded header, the layout and the metadata, and then the cipher
 * built from the key and the salt. sealRecord() builds each record from its sequence number alone,
 * and record() keeps the most recently sealed ones in a small cache shared by all readers.
 */
#include "bases/Content/EncryptedStream.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace pwg {

namespace {

// Sealed records kept for readers whose pieces straddle records: a few per
// reader at once, about half a megabyte in all.
constexpr std::size_t CACHED_RECORDS = 8;

// A view of the string's characters as bytes, made without copying; the string must outlive the
// span.
std::span<const std::uint8_t> asBytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// The order matters: the layout takes the header's length, so the header is encoded first, and the
// metadata encodes the layout, so it comes after.
EncryptedStream::EncryptedStream(Options options) : options_(std::move(options)) {
    if (!options_.readContent || !options_.sha256 || !options_.waitSha256)
        throw ValueError("An encrypted stream needs its content and digest");
    // A given salt makes the stream repeatable from run to run. Otherwise RAND_bytes fills it, and
    // any result other than 1 means it failed.
    if (options_.salt) {
        header_.salt = *options_.salt;
    } else if (RAND_bytes(header_.salt.data(), static_cast<int>(header_.salt.size())) != 1) {
        throw RuntimeError("The system's random source gave no salt");
    }
    header_.recordSize = options_.recordSize;
    headerBytes_ = header_.encode();
    layout_ = EncryptedLayout{.headerLength = header_.length(),
                              .recordSize = header_.recordSize,
                              .contentSize = options_.contentSize};
    metadata_ = encodeMetadata(options_.info, layout_);
    cipher_ = std::make_unique<Aes128Gcm>(options_.key.bytes(), header_.salt);
}

EncryptedStream::~EncryptedStream() = default;

// With the digest known, everything up to the end is readable. Otherwise only the bytes before the
// trailer record are, because sealing that record calls waitSha256() and could block. An offset at
// or past the end gives 0.
std::uint64_t EncryptedStream::readable(std::uint64_t offset) const {
    const std::uint64_t end = length();
    if (offset >= end) return 0;
    if (options_.sha256()) return end - offset;
    const std::uint64_t trailer = layout_.recordOffset(layout_.trailerSequence());
    return offset < trailer ? trailer - offset : 0;
}

std::size_t EncryptedStream::read(std::uint64_t offset, std::span<char> buffer) {
    const std::uint64_t end = length();
    std::size_t copied = 0;
    // Each pass copies one piece: part of the header bytes, or the part of one sealed record from
    // the offset to that record's end. A buffer that spans several records therefore takes several
    // passes, and the loop stops early only at the stream's end.
    while (copied < buffer.size() && offset < end) {
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - copied, end - offset));
        if (offset < headerBytes_.size()) {
            const std::size_t n = std::min<std::size_t>(wanted, headerBytes_.size() - offset);
            std::memcpy(buffer.data() + copied, headerBytes_.data() + offset, n);
            copied += n;
            offset += n;
            continue;
        }
        const std::uint64_t sequence = layout_.sequenceAt(offset);
        // The shared pointer keeps the sealed bytes alive for this copy even if another thread
        // evicts the record from the cache in the meantime.
        const Record sealed = record(sequence);
        const std::uint64_t within = offset - layout_.recordOffset(sequence);
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(wanted, sealed->size() - within));
        std::memcpy(buffer.data() + copied, sealed->data() + within, n);
        copied += n;
        offset += n;
    }
    return copied;
}

EncryptedStream::Record EncryptedStream::record(std::uint64_t sequence) {
    {
        std::lock_guard lock(cacheMutex_);
        for (const auto& [cached, sealed] : cache_)
            if (cached == sequence) return sealed;
    }
    // Sealed outside the lock, so readers of other records do not wait; two
    // readers of the same record may both seal it, to the same bytes.
    Record sealed = sealRecord(sequence);
    std::lock_guard lock(cacheMutex_);
    // First in, first out: once eight records are held, the oldest one inserted is dropped,
    // however often it is used.
    if (cache_.size() >= CACHED_RECORDS) cache_.erase(cache_.begin());
    cache_.emplace_back(sequence, sealed);
    return sealed;
}

EncryptedStream::Record EncryptedStream::sealRecord(std::uint64_t sequence) {
    const std::uint64_t dataPerRecord = layout_.dataPerRecord();
    // Record 0 carries the encoded metadata. The fourth argument hands the cipher the rest of the
    // record's data room, so this record has the full recordSize, like any content record.
    if (sequence == 0) {
        auto out = std::make_shared<std::vector<std::uint8_t>>(layout_.recordSize);
        cipher_->seal(0, asBytes(metadata_), false, dataPerRecord - metadata_.size(), *out);
        return out;
    }
    // The trailer holds the digest from waitSha256() and blocks until it is known. Its sealed
    // length comes from sealedLength(), not from recordSize.
    if (sequence == layout_.trailerSequence()) {
        const std::string trailer = encodeTrailer(options_.waitSha256());
        const std::size_t padding = trailerPadding(trailer);
        auto out = std::make_shared<std::vector<std::uint8_t>>(
            Aes128Gcm::sealedLength(trailer.size(), padding));
        cipher_->seal(sequence, asBytes(trailer), true, padding, *out);
        return out;
    }
    const std::uint64_t length = layout_.contentLength(sequence);
    std::vector<char> content(length);
    std::size_t filled = 0;
    // readContent may answer in pieces, so it is called again until the record's whole share of
    // content is in hand; an answer of zero means the content ended early.
    while (filled < length) {
        const std::size_t got =
            options_.readContent(layout_.contentOffset(sequence) + filled,
                                 std::span<char>(content.data() + filled, length - filled));
        if (got == 0) throw Error("The shared content ended before its announced size");
        filled += got;
    }
    auto out = std::make_shared<std::vector<std::uint8_t>>(layout_.recordSize);
    cipher_->seal(sequence,
                  std::span(reinterpret_cast<const std::uint8_t*>(content.data()), length), false,
                  dataPerRecord - length, *out);
    // The plain copy is wiped before its memory is freed.
    OPENSSL_cleanse(content.data(), content.size());
    return out;
}

}  // namespace pwg
