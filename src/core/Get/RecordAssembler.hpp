#pragma once
// The recipient's side of an end-to-end encrypted share: bytes of the
// stream arrive at their offsets, from one transfer or several running side
// by side; each record is opened once it is whole, checked for its place in
// the layout (EncryptedLayout.hpp) and handed on. Nothing of a record is
// handed on before it passed its check, so what is written is authentic.
//
// At most one record per transfer is held (plus one at each boundary between
// two transfers), whatever the stream's length.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bases/Content/Aes128Gcm.hpp"
#include "bases/Content/EncryptedLayout.hpp"
#include "bases/Content/ShareKey.hpp"

namespace pwg::get {

class RecordAssembler {
  public:
    struct Events {
        // Record 0 was opened: what the stream holds.
        std::function<void(const EncryptedMetadata& metadata)> onMetadata;
        // A data record's content, to be put at `offset` of the file.
        std::function<void(std::uint64_t offset, std::span<const char> content)> onContent;
        // The last record was opened: the content's SHA-256.
        std::function<void(const std::string& sha256)> onDigest;
        // Record `sequence`, bytes [begin, end) of the stream, has been
        // handled (after the calls above for it).
        std::function<void(std::uint64_t sequence, std::uint64_t begin, std::uint64_t end)>
            onRecord;
    };

    // `streamLength`: the whole stream's bytes, as the server announced them.
    RecordAssembler(const ShareKey& key, std::uint64_t streamLength, Events events);
    ~RecordAssembler();

    // Bytes of the stream from `offset`. Each byte must come once; those of
    // the header must come first, in order, before any other.
    // IntegrityError for anything that is not the sender's stream.
    void accept(std::uint64_t offset, std::span<const char> data);

    // Known once the header was read.
    const std::optional<Aes128GcmHeader>& header() const { return header_; }
    // The stream's offset where record `sequence` begins (header known).
    std::uint64_t recordOffset(std::uint64_t sequence) const;
    std::uint64_t recordCount() const { return recordCount_; }
    // Whether record `sequence` is partly received and waits for the rest.
    bool holds(std::uint64_t sequence) const { return pending_.count(sequence) != 0; }

  private:
    struct Pending {
        std::vector<std::uint8_t> bytes;
        std::size_t filled = 0;
    };
    void readHeader(std::span<const char> data);
    void openRecord(std::uint64_t sequence, std::vector<std::uint8_t>& bytes);

    ShareKey key_;
    std::uint64_t streamLength_;
    Events events_;
    std::vector<std::uint8_t> headerBytes_;
    std::optional<Aes128GcmHeader> header_;
    std::unique_ptr<Aes128Gcm> cipher_;
    std::uint64_t recordCount_ = 0;
    std::optional<EncryptedLayout> layout_;
    std::map<std::uint64_t, Pending> pending_;
};

}  // namespace pwg::get
