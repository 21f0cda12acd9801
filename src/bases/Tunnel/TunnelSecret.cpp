#include "bases/Tunnel/TunnelSecret.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "bases/Tunnel/TunnelSettings.hpp"

namespace pwg {

namespace {

// Characters in UTF-8 text: every byte that does not continue a sequence.
std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    for (const unsigned char byte : text) {
        if ((byte & 0xC0) != 0x80) ++count;
    }
    return count;
}

void appendCodePoint(std::string& out, std::uint8_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

}  // namespace

std::string decryptXOR(std::string_view text, std::string_view key) {
    if (key.empty()) return {};
    // The key is repeated per character of the text while the pairing runs
    // over bytes, so a text with multi-byte characters is covered only up to
    // the key's length in bytes; the service scrambles the same way.
    const std::size_t repeats = characterCount(text) / 50 + 1;
    std::string repeatedKey;
    repeatedKey.reserve(key.size() * repeats);
    for (std::size_t i = 0; i < repeats; ++i) repeatedKey.append(key);

    std::string out;
    const std::size_t pairs = std::min(text.size(), repeatedKey.size());
    out.reserve(pairs);
    for (std::size_t i = 0; i < pairs; ++i) {
        appendCodePoint(out, static_cast<std::uint8_t>(static_cast<unsigned char>(text[i]) ^
                                                       static_cast<unsigned char>(repeatedKey[i])));
    }
    return out;
}

std::string decryptXOR(std::string_view text) {
    return decryptXOR(text, TUNNEL_SECRET_KEY.value());
}

std::string builtinTunnelSecret() {
    const char* plain = std::getenv(BUILTIN_TUNNEL_SECRET.environmentName());
    if (plain && *plain) return plain;
    return decryptXOR(BUILTIN_TUNNEL_SECRET.value());
}

}  // namespace pwg
