#pragma once
// The signed client: every call carries the device's session token and a
// fresh ECDSA signature over the method, the path, the time and a digest of
// the body. Rejections of the session (400, 401) and of the call (403) come
// back as UnauthenticatedError and UnauthorizedError.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "addons/API/DefaultAPIHandler.hpp"
#include "addons/auth/CryptoInterface.hpp"

namespace pwg {

struct DeviceCredentials {
    std::string sessionToken{};  // PASETO v3.public token from device binding
    std::string deviceId{};      // public device id; held, never sent
    std::string privateKey{};    // base64 DER PKCS#8, P-384
    std::shared_ptr<const CryptoInterface> crypto{};
    Json serverTime{};  // as the service returned it at device binding
};

class DeviceAPIHandler : public DefaultAPIHandler {
  public:
    // Seconds since the Unix epoch, by the local clock.
    using Clock = std::function<std::int64_t()>;

    // RuntimeError "DeviceAPIHandler initialized with missing credentials -
    // some requests may fail" when any credential is absent, empty or zero.
    DeviceAPIHandler(std::optional<std::string> baseUrl, DeviceCredentials credentials,
                     Clock clock = {});

    const DeviceCredentials& credentials() const { return credentials_; }

    // Signed calls never take the CSRF step.
    Json post(const std::string& endpoint, const RequestData& data = {}, const Json* json = nullptr,
              const std::optional<std::string>& apiNamespace = DEFAULT_NAMESPACE, bool csrf = false,
              const RequestOptions& options = {}) override;

    // Signs the call, sends it through the plain handling and maps the
    // statuses that reject the session or the call.
    Json handle(const APICall& call, HttpSession* session = nullptr) override;

  private:
    DeviceCredentials credentials_;
    Clock clock_;
};

}  // namespace pwg
