#pragma once
// Answers a bore server's challenges: HMAC-SHA256, keyed with the SHA-256
// digest of the secret, over the challenge UUID's 16 bytes. The keyed state
// is set up once and copied for each answer.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pwg {

class Authenticator {
  public:
    using Uuid = std::array<std::uint8_t, 16>;

    explicit Authenticator(std::string_view secret);
    ~Authenticator();
    Authenticator(const Authenticator&) = delete;
    Authenticator& operator=(const Authenticator&) = delete;

    // 64 lowercase hexadecimal digits.
    std::string answer(const Uuid& challenge) const;

    // A UUID in text form, with or without hyphens, braces or a "urn:uuid:"
    // prefix; ValueError otherwise.
    static Uuid parseUuid(std::string_view text);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace pwg
