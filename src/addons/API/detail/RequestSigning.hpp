#pragma once
// The pieces of a signed request: the digest of its body and the message the
// device key signs. The service rebuilds both from the request it receives.
#include <cstdint>
#include <string>
#include <string_view>

namespace pwg::detail {

// Bodies up to this many bytes are hashed whole; longer ones by their first
// and last half of it, so signing a large body costs the same as a small one.
inline constexpr std::size_t BODY_HASH_WHOLE_LIMIT = 256;

// The bytes that go into the body hash.
std::string bodyHashInput(std::string_view body);

// Lowercase hex of unkeyed BLAKE2b-512 over bodyHashInput(body).
std::string bodyHash(std::string_view body);

// "{METHOD} {path}\n{timestamp}\n{bodyHash}", no line end after it.
std::string signedMessage(std::string_view method, std::string_view path, std::int64_t timestamp,
                          std::string_view bodyHash);

}  // namespace pwg::detail
