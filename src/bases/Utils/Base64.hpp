#pragma once
// The program's one base64 codec (standard alphabet, "=" padding, RFC 4648),
// on libsodium's constant-time implementation.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pwg {

std::string base64Encode(std::span<const std::uint8_t> bytes);
std::string base64Encode(std::string_view bytes);

// Canonical, padded text only (what keys, signatures and files carry);
// ValueError "Invalid base64 text" otherwise.
std::vector<std::uint8_t> base64DecodeBytes(std::string_view text);
std::string base64Decode(std::string_view text);

// The URL-safe alphabet ("-" and "_") without padding, as tokens carry it;
// ValueError "Invalid base64 text" otherwise.
std::vector<std::uint8_t> base64UrlDecodeBytes(std::string_view text);
std::string base64UrlEncode(std::span<const std::uint8_t> bytes);

// The lenient reading of text that people and browsers send (Basic
// authentication): characters outside the alphabet are skipped and padding
// may run long, but the data must still fill whole groups of four.
// ValueError with the reason otherwise.
std::string base64DecodeLenient(std::string_view text);

}  // namespace pwg
