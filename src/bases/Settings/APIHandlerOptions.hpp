#pragma once
// What a service client is built with. A "default" client needs at most
// another base address; a "device" client signs every call with the
// logged-in device's binding, which the account features hand over here.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace pwg {

class CryptoInterface;

struct APIHandlerOptions {
    std::optional<std::string> baseUrl{};  // absent or empty: the service's own
    std::string sessionToken{};            // PASETO v3.public token from device binding
    std::string deviceId{};                // public device id
    std::string privateKey{};              // base64 DER PKCS#8, P-384
    std::shared_ptr<const CryptoInterface> crypto{};
    nlohmann::ordered_json serverTime{};  // as the service returned it at device binding
};

}  // namespace pwg
