/*
 * Rebuilds an encrypted stream that arrives as chunks at arbitrary offsets, possibly out of order
 * from several ranges. The header must arrive first and contiguously from offset 0; later bytes
 * are copied into per-record buffers keyed by sequence, and each buffer is decrypted as soon as it
 * is full. Record 0 carries metadata that fixes the layout and must be opened before any other
 * record, the last record carries the digest, and every other record's content is reported at its
 * plaintext offset through events_. Buffers are wiped with OPENSSL_cleanse after opening and on
 * destruction.
 */
#include "core/Get/RecordAssembler.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace pwg::get {

RecordAssembler::RecordAssembler(const ShareKey& key, std::uint64_t streamLength, Events events)
    : key_(key), streamLength_(streamLength), events_(std::move(events)) {}

RecordAssembler::~RecordAssembler() {
    for (auto& [sequence, pending] : pending_)
        OPENSSL_cleanse(pending.bytes.data(), pending.bytes.size());
}

// Requires a parsed header. Records lie recordSize apart after the header, and only the last may
// be shorter.
std::uint64_t RecordAssembler::recordOffset(std::uint64_t sequence) const {
    return header_->length() + sequence * header_->recordSize;
}

void RecordAssembler::readHeader(std::span<const char> data) {
    headerBytes_.insert(headerBytes_.end(), data.begin(), data.end());
    // Parsing is retried over all bytes gathered so far, and header_ stays empty until enough have
    // come.
    header_ = Aes128GcmHeader::parse(headerBytes_, EncryptedLayout::MAX_RECORD_SIZE);
    if (!header_) return;
    const std::uint64_t headerLength = header_->length();
    // The stream must hold more than the header plus one record's overhead.
    if (streamLength_ <= headerLength + Aes128Gcm::RECORD_OVERHEAD)
        throw IntegrityError("The encrypted stream is too short to hold anything");
    // Ceiling division. For example, a stream of 1000 bytes with a 100-byte header and 256-byte
    // records gives (900+255)/256 = 4 records: three of 256 bytes and one of 132.
    recordCount_ = (streamLength_ - headerLength + header_->recordSize - 1) / header_->recordSize;
    cipher_ = std::make_unique<Aes128Gcm>(key_.bytes(), header_->salt);
    // Bytes past the header that came with it belong to record 0.
    std::vector<std::uint8_t> rest(headerBytes_.begin() + static_cast<std::ptrdiff_t>(headerLength),
                                   headerBytes_.end());
    // Trims headerBytes_ to exactly the header, and the surplus re-enters accept() at its true
    // offset.
    headerBytes_.resize(headerLength);
    if (!rest.empty())
        accept(headerLength, std::span(reinterpret_cast<const char*>(rest.data()), rest.size()));
}

void RecordAssembler::accept(std::uint64_t offset, std::span<const char> data) {
    while (!data.empty()) {
        if (!header_) {
            // Until the header is known, each chunk must continue exactly where the gathered
            // header bytes end, so a first chunk at any offset other than 0 throws.
            if (offset != headerBytes_.size())
                throw IntegrityError("The encrypted stream's header did not come first");
            // What comes with the header beyond it is passed on to its records.
            const std::size_t n = std::min<std::size_t>(data.size(), Aes128GcmHeader::MAX_LENGTH);
            readHeader(data.first(n));
            data = data.subspan(n);
            offset += n;
            continue;
        }
        // Once the header is parsed, bytes that fall within it or past the stream's end are
        // rejected.
        if (offset < header_->length() || offset >= streamLength_)
            throw IntegrityError("Bytes outside the encrypted stream's records");
        // For example, with a 100-byte header and 256-byte records, offset 700 gives sequence 2,
        // begin 612 and within 88.
        const std::uint64_t sequence = (offset - header_->length()) / header_->recordSize;
        const std::uint64_t begin = recordOffset(sequence);
        const std::uint64_t length =
            std::min<std::uint64_t>(header_->recordSize, streamLength_ - begin);
        auto& pending = pending_[sequence];
        if (pending.bytes.empty()) pending.bytes.resize(length);
        const std::size_t within = offset - begin;
        const std::size_t n = std::min<std::size_t>(data.size(), length - within);
        std::memcpy(pending.bytes.data() + within, data.data(), n);
        pending.filled += n;
        data = data.subspan(n);
        offset += n;
        // The record is moved out and erased before opening, and onRecord fires only after
        // openRecord has returned.
        if (pending.filled == length) {
            std::vector<std::uint8_t> bytes = std::move(pending.bytes);
            pending_.erase(sequence);
            openRecord(sequence, bytes);
            events_.onRecord(sequence, begin, begin + length);
        }
    }
}

void RecordAssembler::openRecord(std::uint64_t sequence, std::vector<std::uint8_t>& bytes) {
    // Decrypts in place. The content is the first contentLength bytes of the buffer.
    const Aes128Gcm::Opened opened = cipher_->open(sequence, bytes, bytes);
    const std::span<const std::uint8_t> content(bytes.data(), opened.contentLength);
    // The record's last flag must match its position: a flag before the final record, or a missing
    // flag on the final record, throws.
    const bool shouldBeLast = sequence + 1 == recordCount_;
    if (opened.last != shouldBeLast)
        throw IntegrityError(opened.last ? "The encrypted stream ends too early"
                                         : "The encrypted stream was cut short");
    if (sequence == 0) {
        const EncryptedMetadata metadata = parseMetadata(content);
        layout_ = EncryptedLayout{.headerLength = header_->length(),
                                  .recordSize = header_->recordSize,
                                  .contentSize = metadata.size};
        // The record count implied by the metadata's size must equal the one derived from the
        // stream length.
        if (layout_->trailerSequence() + 1 != recordCount_)
            throw IntegrityError("The encrypted stream's length does not match its description");
        events_.onMetadata(metadata);
    } else if (!layout_) {
        // Records after the first are read only once it was.
        throw IntegrityError("The encrypted stream's description did not come first");
    } else if (shouldBeLast) {
        events_.onDigest(parseTrailer(content));
    } else {
        // Each middle record must hold exactly the content length that the layout gives for its
        // sequence.
        if (content.size() != layout_->contentLength(sequence))
            throw IntegrityError("Encrypted record " + std::to_string(sequence) +
                                 " holds the wrong amount of data");
        events_.onContent(layout_->contentOffset(sequence),
                          std::span(reinterpret_cast<const char*>(content.data()), content.size()));
    }
    // The plaintext is wiped once the events return, so any event that keeps the span's bytes must
    // copy them first.
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace pwg::get
