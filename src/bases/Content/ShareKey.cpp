/*
 * Makes share keys either from OpenSSL's random source or from exactly LENGTH given bytes, and
 * wipes the key bytes when a key is destroyed.
 */
#include "bases/Content/ShareKey.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

#include "bases/Kernel/Errors.hpp"

namespace pwg {

ShareKey ShareKey::generate() {
    ShareKey key;
    if (RAND_bytes(key.bytes_.data(), static_cast<int>(key.bytes_.size())) != 1)
        throw RuntimeError("The system's random source gave no key");
    return key;
}

ShareKey ShareKey::fromBytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != LENGTH) throw ValueError("Not a share key: it must be 16 bytes");
    ShareKey key;
    std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
    return key;
}

ShareKey::~ShareKey() {
    // OPENSSL_cleanse is used because a plain fill of memory about to be freed may be dropped by
    // the compiler.
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

}  // namespace pwg
