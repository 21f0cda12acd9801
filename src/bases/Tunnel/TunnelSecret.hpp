#pragma once
// Unscrambling of tunnel secrets. Secrets travel and are stored XOR-ed with
// TUNNEL_SECRET_KEY so that they do not stand in the binary or in the
// service's replies as plain text; this is obfuscation, not encryption.
#include <string>
#include <string_view>

namespace pwg {

// XORs the UTF-8 bytes of `text` with those of the key repeated to cover it;
// each result byte becomes one character of that code, written as UTF-8.
std::string decryptXOR(std::string_view text);
std::string decryptXOR(std::string_view text, std::string_view key);

// The secret of the built-in tunnel server: PWG_TUNNEL_SECRET as given, or the
// built-in value unscrambled. Built on every call and kept nowhere.
std::string builtinTunnelSecret();

}  // namespace pwg
