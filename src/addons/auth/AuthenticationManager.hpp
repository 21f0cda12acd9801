#pragma once
// Connects this device to a service account: logs the user in (pages in the
// browser, or a one-time code typed at the terminal), checks every session
// token against a voucher signed by the service's endorsement key, binds the
// device with its own P-384 key pair, keeps the service's public key current,
// saves the credentials, and authorizes an already bound device at later
// starts without asking the user anything.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "addons/auth/AuthPoller.hpp"
#include "addons/auth/CredentialStore.hpp"
#include "addons/auth/CryptoInterface.hpp"
#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Logger.hpp"
#include "bases/Kernel/Singleton.hpp"
#include "bases/Settings/APIHandler.hpp"
#include "pwg/BuildSettings.hpp"

namespace pwg {

// The service's endorsement public key (base64 DER SubjectPublicKeyInfo,
// P-384): it verifies vouchers and is the server key until the service names
// another. PWG_ENDORSEMENT_PUBLIC_KEY replaces it for a self-hosted or local
// development service.
inline const BuildSetting ENDORSEMENT_PUBLIC_KEY_B64{
    "PWG_ENDORSEMENT_PUBLIC_KEY",
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAENaP26ZwJNOJZGumfxh38L4nOiqhwvtPv2F+GHMHgEQuHSxvfAisPrHRCbcL0"
    "SyRBxP/C/XABfmSIciEcTl1IAWk7ftd3asdwWPjk2kygOFDu75ciWyFThnQlpBD8g2lW"};

// A session token that cannot be used: malformed, or without a claim the
// program needs. The message names the reason.
class SessionTokenError : public ValueError {
  public:
    using ValueError::ValueError;
};

// The page where a new account can be registered (mentioned in the CLI hint).
inline constexpr const char* REGISTRATION_PATH = "/user/login";

struct AuthenticationOptions {
    std::optional<std::filesystem::path> storageDir{};
    std::optional<std::string> deviceId{};
    std::optional<std::string> email{};
    std::optional<std::string> serverPublicKey{};
    std::optional<std::string> privateKey{};
    std::optional<std::string> publicKey{};
    std::optional<std::string> serialNumber{};
    // The plain API handler; from the settings when absent.
    std::shared_ptr<APIHandler> apiHandler{};
};

// The person at the machine, as the login reaches them; tests stand in.
struct UserAgent {
    // One trimmed-or-not line after a prompt; absent at the end of input;
    // UserInterrupt on Ctrl+C.
    std::function<std::optional<std::string>(const std::string& prompt)> readLine;
    // Opens a page in the browser; throws when it cannot.
    std::function<void(const std::string& url)> openBrowser;
};

class AuthenticationManager : public Singleton<AuthenticationManager> {
  public:
    void initialize(AuthenticationOptions options = {});

    // True when the user is logged in and the device bound. `mode` is "web"
    // or "cli". Ctrl+C while waiting for the browser's e-mail step or during
    // code entry is passed on; at the e-mail prompt or while waiting for the
    // code it answers false.
    bool authenticate(const std::optional<std::string>& email, const std::string& mode = "web");
    // True when the bound device holds a valid session. UnauthorizedError
    // when the service refuses the device (400, 401).
    bool authorize(const std::optional<std::string>& email);

    const std::optional<std::string>& sessionToken() const { return sessionToken_; }
    const std::optional<Json>& serverTime() const { return serverTime_; }
    const std::string& deviceId() const { return deviceId_; }
    const std::string& publicDeviceId() const { return publicDeviceId_; }
    const std::optional<std::string>& privateKey() const { return privateKey_; }
    const std::optional<std::string>& publicKey() const { return publicKey_; }
    const std::optional<std::string>& serverPublicKey() const { return serverPublicKey_; }
    const std::optional<std::string>& serialNumber() const { return serialNumber_; }
    const std::optional<std::string>& email() const { return email_; }
    const std::shared_ptr<CryptoInterface>& crypto() const { return crypto_; }

    void setUserAgent(UserAgent agent) { userAgent_ = std::move(agent); }
    // 2 seconds; tests poll faster.
    void setPollInterval(std::chrono::milliseconds interval) { pollInterval_ = interval; }
    void setPollTimeout(std::chrono::milliseconds timeout) { pollTimeout_ = timeout; }

    // --- steps, public for their tests ------------------------------------------

    // BLAKE2b-128 hex of "YYYY-MM-DD HH:MM:SS.ffffff" (fraction left out when
    // zero) of the local time, followed by 128 random bits: 32 characters.
    static std::string makeLoginSessionId(std::chrono::system_clock::time_point now);
    static std::string loginSessionText(std::chrono::system_clock::time_point now);
    // The payload of a v3.public token; errors with the messages of the
    // verification ("[ERROR] Invalid PASETO v3 public token format", ...).
    static Json decodeSessionToken(const std::optional<std::string>& token);
    // Every UTF-8 byte but ASCII letters, digits and "_.-~/" as %XX.
    static std::string percentEncode(const std::string& text);
    // nonce, public device id and account key, one after another.
    static std::string bindingMessage(const std::string& nonce, const std::string& publicDeviceId,
                                      const std::string& serialNumber);

    bool verifySessionToken(const std::optional<std::string>& token,
                            const std::optional<std::string>& serverKey,
                            const std::optional<std::string>& voucher);
    // A claim of the current token; RuntimeError when there is no token or
    // the claim is missing or empty.
    std::string getClaim(const std::string& key) const;

  private:
    friend class Singleton<AuthenticationManager>;
    AuthenticationManager() = default;

    std::optional<std::string> requestQueryToken(const std::string& email);
    bool enterCode(const std::string& email);
    bool waitForSessionToken(const std::string& queryToken, const std::string& email);
    bool processToken(const std::optional<std::string>& token,
                      const std::optional<std::string>& serverKey,
                      const std::optional<std::string>& voucher);
    bool bindDevice();
    bool saveCredentials();
    bool updateStoredServerKey();
    bool fetchServerKey();
    bool openPage(const std::string& url);
    // Says once per login that the program now waits for the browser.
    void announceBrowserWait();
    std::optional<Json> poll(AuthPollerOptions options);
    std::string serverURL() const;

    std::shared_ptr<APIHandler> apiHandler_;
    std::string clientVersion_;
    std::string deviceId_;
    std::string publicDeviceId_;
    std::optional<std::string> serialNumber_;
    std::optional<std::string> email_;
    std::optional<std::string> serverPublicKey_;
    std::optional<std::string> privateKey_;
    std::optional<std::string> publicKey_;
    std::optional<Json> serverTime_;
    std::optional<std::string> sessionToken_;
    std::shared_ptr<CryptoInterface> crypto_;
    std::string endorsementPublicKey_;
    bool shouldSaveCredentials_ = false;
    std::optional<CredentialStore> credentialStore_;
    UserAgent userAgent_;
    bool browserWaitAnnounced_ = false;
    std::chrono::milliseconds pollInterval_ = std::chrono::seconds(2);
    std::chrono::milliseconds pollTimeout_ = std::chrono::seconds(300);
    Logger logger_ = getLogger("auth.AuthenticationManager");
};

}  // namespace pwg
