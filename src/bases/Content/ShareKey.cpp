#include "bases/Content/ShareKey.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

#include "bases/Kernel/Errors.hpp"
#include "bases/Utils/Base64.hpp"

namespace pwg {

ShareKey ShareKey::generate() {
    ShareKey key;
    if (RAND_bytes(key.bytes_.data(), static_cast<int>(key.bytes_.size())) != 1)
        throw RuntimeError("The system's random source gave no key");
    return key;
}

ShareKey ShareKey::fromText(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = base64UrlDecodeBytes(text);
    } catch (const ValueError&) {
        bytes.clear();
    }
    if (bytes.size() != LENGTH) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        throw ValueError("The link's key (after \"#\") is not a Parcelwing key");
    }
    ShareKey key;
    std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return key;
}

ShareKey::~ShareKey() {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

std::string ShareKey::text() const {
    return base64UrlEncode(bytes_);
}

}  // namespace pwg
