#pragma once
// The key of an end-to-end encrypted share. It is drawn at random for each
// share and travels only in the link's fragment (`…/<uid>#<key>`), which
// browsers never send to a server: whoever relays the share sees the link
// without it. In text it is base64url without padding (22 characters).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pwg {

class ShareKey {
  public:
    static constexpr std::size_t LENGTH = 16;

    // A fresh key from the system's random source.
    static ShareKey generate();
    // The key a link's fragment carries; ValueError when the text is not one.
    static ShareKey fromText(std::string_view text);

    ShareKey(const ShareKey& other) = default;
    ShareKey& operator=(const ShareKey& other) = default;
    ~ShareKey();

    std::string text() const;
    std::span<const std::uint8_t, LENGTH> bytes() const { return bytes_; }

  private:
    ShareKey() = default;
    std::array<std::uint8_t, LENGTH> bytes_{};
};

}  // namespace pwg
