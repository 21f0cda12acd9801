#pragma once
// The key of an end-to-end encrypted share. It is drawn at random for each
// share and travels only in the link's fragment (`…/<uid>#<key>`), which
// browsers never send to a server: whoever relays the share sees the link
// without it. Its text form belongs to the link (core/Get/ShareLink.hpp).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace pwg {

class ShareKey {
  public:
    static constexpr std::size_t LENGTH = 16;

    // A fresh key from the system's random source.
    static ShareKey generate();
    // A key of exactly LENGTH bytes; ValueError otherwise.
    static ShareKey fromBytes(std::span<const std::uint8_t> bytes);

    ShareKey(const ShareKey& other) = default;
    ShareKey& operator=(const ShareKey& other) = default;
    ~ShareKey();

    std::span<const std::uint8_t, LENGTH> bytes() const { return bytes_; }

  private:
    ShareKey() = default;
    std::array<std::uint8_t, LENGTH> bytes_{};
};

}  // namespace pwg
