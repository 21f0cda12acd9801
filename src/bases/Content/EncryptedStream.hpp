#pragma once
// The sender's side of an end-to-end encrypted share: the stream of
// EncryptedLayout.hpp, sealed record by record as its bytes are asked for,
// at any offset. Nothing is sealed ahead or kept on disk; the content is read
// through the function it is given.
//
// The same record is always sealed from the same bytes under the same nonce,
// so a range asked for twice (a resumed download, a second recipient) comes
// out identical. That holds only while the content stays as announced:
// sealing other bytes under a nonce already used would weaken the cipher, so
// `readContent` must fail rather than return bytes that changed.
//
// All members may be called from several threads at once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bases/Content/Aes128Gcm.hpp"
#include "bases/Content/EncryptedLayout.hpp"
#include "bases/Content/ShareKey.hpp"

namespace pwg {

class EncryptedStream {
  public:
    struct Options {
        ShareKey key;
        // The plain content's description: "name", "type", "size" at least.
        nlohmann::ordered_json info;
        std::uint64_t contentSize = 0;
        // Copies content bytes from `offset`; fewer only at the content's end.
        // Throws when the content cannot be read or is no longer as announced.
        std::function<std::size_t(std::uint64_t offset, std::span<char> buffer)> readContent;
        // The content's SHA-256 in hex once known, else nothing.
        std::function<std::optional<std::string>()> sha256;
        // Waits until the SHA-256 is known and answers it; throws when it
        // cannot be had. Only the last record needs it.
        std::function<std::string()> waitSha256;
        // Chosen at random when absent; given by tests only.
        std::optional<std::array<std::uint8_t, Aes128GcmHeader::SALT_LENGTH>> salt{};
        std::uint32_t recordSize = EncryptedLayout::RECORD_SIZE;
    };

    explicit EncryptedStream(Options options);
    ~EncryptedStream();
    EncryptedStream(const EncryptedStream&) = delete;
    EncryptedStream& operator=(const EncryptedStream&) = delete;

    const EncryptedLayout& layout() const { return layout_; }
    const Aes128GcmHeader& header() const { return header_; }
    std::uint64_t length() const { return layout_.streamLength(); }

    // Bytes from `offset` that read() answers without waiting: all of them
    // once the digest is known, else those before the last record.
    std::uint64_t readable(std::uint64_t offset) const;
    // Copies up to `buffer.size()` bytes of the stream from `offset` and
    // answers how many; fewer only at the end. Reaching the last record
    // waits for the digest.
    std::size_t read(std::uint64_t offset, std::span<char> buffer);

  private:
    using Record = std::shared_ptr<const std::vector<std::uint8_t>>;
    Record record(std::uint64_t sequence);
    Record sealRecord(std::uint64_t sequence);

    Options options_;
    Aes128GcmHeader header_;
    std::string headerBytes_;
    EncryptedLayout layout_;
    std::string metadata_;
    std::unique_ptr<Aes128Gcm> cipher_;

    // The records sealed last: readers ask in pieces that need not line up
    // with records, so one record is often asked for twice in a row.
    std::mutex cacheMutex_;
    std::vector<std::pair<std::uint64_t, Record>> cache_;
};

}  // namespace pwg
