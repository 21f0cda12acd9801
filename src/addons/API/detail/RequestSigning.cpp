#include "addons/API/detail/RequestSigning.hpp"

#include <algorithm>
#include <cctype>

#include "addons/auth/Cryptography.hpp"
#include "bases/Kernel/AsciiCase.hpp"

namespace pwg::detail {

std::string bodyHashInput(std::string_view body) {
    if (body.size() <= BODY_HASH_WHOLE_LIMIT) return std::string(body);
    const std::size_t half = BODY_HASH_WHOLE_LIMIT / 2;
    return std::string(body.substr(0, half)) + std::string(body.substr(body.size() - half));
}

std::string bodyHash(std::string_view body) {
    return auth::blake2bHex(bodyHashInput(body), 64);
}

std::string signedMessage(std::string_view method, std::string_view path, std::int64_t timestamp,
                          std::string_view bodyHash) {
    return toUpperAscii(method) + " " + std::string(path) + "\n" + std::to_string(timestamp) + "\n" +
           std::string(bodyHash);
}

}  // namespace pwg::detail
