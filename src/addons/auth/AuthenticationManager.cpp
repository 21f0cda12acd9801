/*
 * Logs a device into the service and later re-authorizes it. authenticate gets an e-mail and a
 * query token (through a browser page polled by session id, a prompt, or a given address), has the
 * OTP confirmed at the prompt or in the browser, and polls for a session token. processToken then
 * verifies that token against the endorsement key and voucher, bindDevice signs the token's nonce
 * with the device key, and saveCredentials stores the result. authorize serves a device that
 * already holds a private key: it sends an encrypted, signed payload, retries once with a freshly
 * fetched server key after a 403, and then verifies and binds the same way. initialize must run
 * first, because it sets the API handler, crypto object and device ids that every other method
 * uses.
 */
#include "addons/auth/AuthenticationManager.hpp"

#include <cctype>
#include <ctime>
#include <map>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "addons/auth/Device.hpp"
#include "addons/auth/detail/UserAgent.hpp"
#include "bases/Kernel/AsciiCase.hpp"
#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Output.hpp"
#include "bases/Kernel/Version.hpp"
#include "bases/Settings/APIError.hpp"
#include "bases/Settings/SettingsGetter.hpp"
#include "bases/Utils/Base64.hpp"
#include "bases/Kernel/Hex.hpp"

namespace pwg {

namespace {

constexpr double CALL_TIMEOUT_SECONDS = 10.0;
// decodeSessionToken treats this many trailing bytes of the decoded body as the signature and
// parses only what comes before them.
constexpr std::size_t SIGNATURE_BYTES = 96;
// Logs show at most this many leading characters of a server key.
constexpr std::size_t KEY_PREVIEW = 30;
// verifySessionToken rejects a payload that lacks any of these claims.
const char* const REQUIRED_CLAIMS[] = {"email", "deviceId", "nonce"};

RequestOptions withTimeout(std::map<std::string, std::string> headers = {}) {
    return RequestOptions{.timeout = CALL_TIMEOUT_SECONDS, .headers = std::move(headers)};
}

// A text member of a reply; absent when the reply is no object or the member
// is missing or not text.
std::optional<std::string> textMember(const Json& reply, const char* name) {
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find(name);
    if (it == reply.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string trim(const std::string& text) {
    // A text that is empty or all whitespace becomes empty. "  a@b \n" becomes "a@b".
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

std::string preview(const std::optional<std::string>& key) {
    // An absent key is logged as "None".
    return key ? key->substr(0, KEY_PREVIEW) : std::string("None");
}

std::string upper(std::string_view text) { return toUpperAscii(text); }

}  // namespace

void AuthenticationManager::initialize(AuthenticationOptions options) {
    // A handler passed in the options takes precedence over the one from the settings singleton.
    apiHandler_ = options.apiHandler ? options.apiHandler
                                     : SettingsGetter::getInstance().getAPIHandler();
    clientVersion_ = PUBLIC_VERSION;
    // The raw device id goes only to the credential store. Requests carry publicDeviceId_, a
    // blake2b hex digest of it.
    deviceId_ = options.deviceId ? *options.deviceId : Device::generateId();
    publicDeviceId_ = auth::blake2bHex(deviceId_, 16);
    serialNumber_ = options.serialNumber;
    email_ = options.email;
    crypto_ = std::make_shared<CryptoInterface>();
    endorsementPublicKey_ = ENDORSEMENT_PUBLIC_KEY_B64.value();
    // When no server key is given, the key starts as the endorsement key.
    serverPublicKey_ = options.serverPublicKey ? options.serverPublicKey
                                               : std::optional<std::string>(endorsementPublicKey_);
    privateKey_ = options.privateKey;
    publicKey_ = options.publicKey;
    // When only a private key is given, the public key is derived from it, so bindDevice and
    // saveCredentials have both.
    if (privateKey_ && !publicKey_) publicKey_ = crypto_->derivePublicKeyFromPrivate(*privateKey_);
    // credentialStore_ exists only when a storage directory was given. saveCredentials and
    // updateStoredServerKey check this flag before they touch it.
    shouldSaveCredentials_ = options.storageDir.has_value();
    if (shouldSaveCredentials_) credentialStore_.emplace(*crypto_, options.storageDir);
    userAgent_ = UserAgent{.readLine = &auth::readLine, .openBrowser = &auth::openBrowser};
}

std::string AuthenticationManager::serverURL() const {
    return apiHandler_->getServerURL();
}

// --- login --------------------------------------------------------------------

bool AuthenticationManager::authenticate(const std::optional<std::string>& email,
                                         const std::string& mode) {
    // Each login gets a fresh, random session id. The web page and the e-mail-phase poll must both
    // use this same value.
    const std::string session = makeLoginSessionId(std::chrono::system_clock::now());
    // The flag is reset so the waiting line is printed once per login, however many places in the
    // web flow announce it.
    browserWaitAnnounced_ = false;
    bool pageOpened = false;
    std::optional<std::string> queryToken;
    std::string address;

    // There are three paths: web without an address (the browser supplies the address and token),
    // cli without an address (a prompt), and any call with an address or another mode, which
    // requests the token directly.
    if (!email && mode == "web") {
        pageOpened = openPage(serverURL() + "/user/login?deviceId=" + publicDeviceId_ +
                              "&session=" + session);
        announceBrowserWait();
        // In the e-mail phase, only the session is known, so the poll completes only on a reply
        // with both email and token.
        const auto result = poll({.session = session});
        if (!result) return false;
        const auto found = textMember(*result, "email");
        queryToken = textMember(*result, "token");
        if (!found || !queryToken) return false;
        address = *found;
    } else if (!email && mode == "cli") {
        flushPrint("New to Parcelwing? Entering a new e-mail address registers an account (or "
                   "visit " + serverURL() + REGISTRATION_PATH + ").");
        flushPrint("Please input your email:");
        // Ctrl+C here is the person changing their mind: it ends the
        // program as an interrupt, not as a failed login.
        const std::optional<std::string> line = userAgent_.readLine("Email: ");
        // Ended input counts as an empty address and fails the login.
        address = trim(line.value_or(""));
        if (address.empty()) {
            flushPrint("Email cannot be empty");
            return false;
        }
        queryToken = requestQueryToken(address);
        if (!queryToken) return false;
    } else {
        address = email.value_or("");
        queryToken = requestQueryToken(address);
        if (!queryToken) return false;
    }
    email_ = address;

    if (mode == "web") {
        // The OTP page is opened only if no login page was opened earlier, as happens when the
        // address was passed in.
        if (!pageOpened) openPage(serverURL() + "/user/login/otp?email=" + percentEncode(address));
        flushPrint("OTP page should open automatically in browser");
        flushPrint("Please input OTP in the web page...");
        announceBrowserWait();
    }
    if (mode == "cli") {
        flushPrint("[CLI-AUTH] Please check your email for OTP code");
        // In CLI mode, the code is confirmed here. The code-phase poll afterwards collects the
        // session token.
        if (!enterCode(address)) return false;
    }

    // The order matters: bindDevice reads the nonce claim from, and sends as bearer, the session
    // token that waitForSessionToken verified and stored.
    if (!waitForSessionToken(*queryToken, address)) return false;
    if (!bindDevice()) {
        logger_.error("[" + upper(mode) + "-AUTH] Device binding failed");
        return false;
    }
    if (email_) saveCredentials();
    return true;
}

// The address is printed in either case: an opener that starts may still
// find no browser to show the page in.
bool AuthenticationManager::openPage(const std::string& url) {
    try {
        userAgent_.openBrowser(url);
        flushPrint("Opening the login page in your browser. If it does not open, visit: " + url);
        return true;
    } catch (const std::exception& e) {
        logger_.warning(std::string("[WEB-AUTH] Failed to open browser: ") + e.what());
        flushPrint("Please manually visit: " + url);
        return false;
    }
}

void AuthenticationManager::announceBrowserWait() {
    // Repeated calls within one login print nothing more.
    if (browserWaitAnnounced_) return;
    browserWaitAnnounced_ = true;
    flushPrint("Waiting for you to finish logging in in the browser… (Ctrl+C to stop)");
}

std::optional<std::string> AuthenticationManager::requestQueryToken(const std::string& email) {
    email_ = email;
    const Json reply = apiHandler_->post(
        "user/login", RequestData{std::map<std::string, std::string>{{"email", email},
                                                                     {"source", "cli"}}},
        nullptr, std::nullopt, true, withTimeout());
    // A missing token is logged here, and callers then end the login with false.
    auto token = textMember(reply, "token");
    if (!token) logger_.error("[ERROR] No query token in the login response");
    return token;
}

bool AuthenticationManager::enterCode(const std::string& email) {
    while (true) {
        const auto line = userAgent_.readLine("Enter OTP code: ");
        if (!line) {
            // Standard input has ended: asking again would never get an answer.
            flushPrint("[ERROR] No OTP code was entered (the input has ended).");
            return false;
        }
        const std::string code = trim(*line);
        // Empty input asks again without sending a request.
        if (code.empty()) {
            flushPrint("[ERROR] OTP code cannot be empty. Please try again.");
            continue;
        }
        const Json reply = apiHandler_->post(
            "user/login/otp",
            RequestData{std::map<std::string, std::string>{{"otp", code}, {"email", email}}},
            nullptr, std::nullopt, true, withTimeout());
        // Only a literal true success ends the loop. Any other reply prints the service's message,
        // or a default, and asks again, so the loop ends only on success or end of input.
        if (reply.is_object() && reply.contains("success") && reply["success"] == true) {
            flushPrint("[OK] OTP verification successful");
            return true;
        }
        flushPrint("[ERROR] " + textMember(reply, "message").value_or("Invalid OTP code"));
        flushPrint("   Please try again...");
    }
}

std::optional<Json> AuthenticationManager::poll(AuthPollerOptions options) {
    // Fields given by the caller are kept. The device id, version and interval are always filled
    // in here.
    options.apiHandler = apiHandler_;
    options.deviceId = publicDeviceId_;
    options.clientVersion = clientVersion_;
    options.interval = pollInterval_;
    // The poller is destroyed on return, which stops its thread and waits briefly for it.
    AuthPoller poller(std::move(options));
    poller.start();
    return poller.waitForResult(pollTimeout_);
}

bool AuthenticationManager::waitForSessionToken(const std::string& queryToken,
                                                const std::string& email) {
    // The code phase is used here, so any reply object with a token completes the poll.
    const auto result = poll({.token = queryToken, .email = email});
    if (!result) {
        logger_.error("[ERROR] Authentication polling timeout or error");
        return false;
    }
    // A reply may carry a key pair. Both keys are replaced together, and a missing publicKey
    // member leaves publicKey_ empty.
    if (result->contains("privateKey")) {
        privateKey_ = textMember(*result, "privateKey");
        publicKey_ = textMember(*result, "publicKey");
    }
    return processToken(textMember(*result, "token"), textMember(*result, "serverPublicKey"),
                        textMember(*result, "voucher"));
}

// --- tokens -------------------------------------------------------------------

Json AuthenticationManager::decodeSessionToken(const std::optional<std::string>& token) {
    // The expected form is "v3.public.<base64url>". "v3.public.abc" gives the body "abc".
    if (!token) throw SessionTokenError("[ERROR] No token provided");
    const auto first = token->find('.');
    // When there is no first dot, second is npos as well, so one test covers both missing dots.
    const auto second = first == std::string::npos ? first : token->find('.', first + 1);
    if (second == std::string::npos || token->substr(0, first) != "v3" ||
        token->substr(first + 1, second - first - 1) != "public")
        throw SessionTokenError("[ERROR] Invalid PASETO v3 public token format");
    const std::string body = token->substr(second + 1);
    Bytes raw;
    try {
        // A decoding error is reported as the same format error as a bad header.
        raw = base64UrlDecodeBytes(body);
    } catch (const ValueError&) {
        throw SessionTokenError("[ERROR] Invalid PASETO v3 public token format");
    }
    // At least one payload byte must remain after the signature bytes are removed.
    if (raw.size() <= SIGNATURE_BYTES)
        throw SessionTokenError("[ERROR] Payload too short, invalid v3.public token");
    // allow_exceptions=false returns a discarded value instead of throwing. No signature is
    // checked here; verifyVoucher does that in verifySessionToken.
    const Json payload =
        Json::parse(raw.begin(), raw.end() - SIGNATURE_BYTES, nullptr, /*allow_exceptions=*/false);
    if (payload.is_discarded()) throw SessionTokenError("[ERROR] Session token payload is not JSON");
    return payload;
}

bool AuthenticationManager::verifySessionToken(const std::optional<std::string>& token,
                                               const std::optional<std::string>& serverKey,
                                               const std::optional<std::string>& voucher) {
    if (!token || !serverKey) {
        logger_.error("[ERROR] Missing session token or server public key");
        return false;
    }
    // Format errors throw SessionTokenError out of this method rather than returning false.
    const Json payload = decodeSessionToken(token);
    if (payload.empty()) {
        logger_.error("[ERROR] Failed to decode session token");
        return false;
    }
    std::string missing;
    for (const char* claim : REQUIRED_CLAIMS) {
        if (payload.is_object() && payload.contains(claim)) continue;
        // Builds the list that is logged: missing email and nonce give "'email', 'nonce'".
        missing += std::string(missing.empty() ? "" : ", ") + "'" + claim + "'";
    }
    if (!missing.empty()) {
        logger_.error("[ERROR] Missing required claims: [" + missing + "]");
        return false;
    }
    try {
        // An absent voucher is passed as an empty string.
        if (!crypto_->verifyVoucher(*token, *serverKey, voucher.value_or(""),
                                    endorsementPublicKey_)) {
            logger_.error("[VERIFY] [ERROR] Voucher/signature verification failed");
            return false;
        }
    } catch (const std::exception& e) {
        logger_.error(std::string("[VERIFY] [ERROR] Verification failed: ") + e.what());
        return false;
    }
    // Comparing optionals means an absent old key counts as different, so the first key also takes
    // this branch.
    if (serverKey != serverPublicKey_) {
        logger_.info("[KEY-ROTATION] Server public key updated");
        logger_.info("   Old key: " + preview(serverPublicKey_) + "...");
        logger_.info("   New key: " + preview(serverKey) + "...");
        const bool hadOldKey = serverPublicKey_.has_value();
        serverPublicKey_ = serverKey;
        // The stored file is rewritten only when a key was there before. A first key reaches
        // storage through saveCredentials.
        if (hadOldKey && email_) updateStoredServerKey();
    }
    return true;
}

bool AuthenticationManager::processToken(const std::optional<std::string>& token,
                                         const std::optional<std::string>& serverKey,
                                         const std::optional<std::string>& voucher) {
    if (!verifySessionToken(token, serverKey, voucher)) {
        logger_.error("[ERROR] Session token verification failed");
        return false;
    }
    sessionToken_ = token;
    serverPublicKey_ = serverKey;
    // getClaim throws when the token has no serialNumber, or an empty one, so processToken throws
    // in that case.
    serialNumber_ = getClaim("serialNumber");
    return true;
}

std::string AuthenticationManager::getClaim(const std::string& key) const {
    if (!sessionToken_) throw SessionTokenError("[ERROR] No session token available");
    // The payload is decoded again on each call; nothing is cached.
    const Json payload = decodeSessionToken(sessionToken_);
    const auto value = textMember(payload, key.c_str());
    if (!value || value->empty()) throw SessionTokenError("[ERROR] No " + key + " found in token claims");
    return *value;
}

// --- device binding and credentials -------------------------------------------

std::string AuthenticationManager::bindingMessage(const std::string& nonce,
                                                  const std::string& publicDeviceId,
                                                  const std::string& serialNumber) {
    // The parts are concatenated in this order with no separator, and the signature covers exactly
    // that string.
    return nonce + publicDeviceId + serialNumber;
}

bool AuthenticationManager::bindDevice() {
    // A new key pair is made only when none is held. A later saveCredentials stores it.
    if (!privateKey_) {
        const KeyPair pair = crypto_->generateKeyPair();
        privateKey_ = pair.privateKey;
        publicKey_ = pair.publicKey;
    }
    const std::string serialNumber = serialNumber_.value_or("");
    const std::string signature = crypto_->signMessage(
        bindingMessage(getClaim("nonce"), publicDeviceId_, serialNumber), *privateKey_);
    Json body;
    body["deviceId"] = publicDeviceId_;
    body["clientPublicKey"] = publicKey_.value_or("");
    body["signature"] = signature;
    body["serialNumber"] = serialNumber;
    const Json reply = apiHandler_->post(
        "device/login", {}, &body, DEFAULT_NAMESPACE, false,
        withTimeout({{"Authorization", "Bearer " + *sessionToken_},
                     {"Content-Type", "application/json"}}));
    const auto token = textMember(reply, "token");
    if (!token || !reply.contains("serverTime")) {
        logger_.error("[ERROR] Device binding answer without token or server time");
        return false;
    }
    // The binding token replaces the session token. serverTime_ being set is what lets a later
    // authorize return at once.
    sessionToken_ = token;
    serverTime_ = reply["serverTime"];
    return true;
}

bool AuthenticationManager::saveCredentials() {
    // When storage was not configured, there is nothing to save, and that counts as success.
    if (!shouldSaveCredentials_) return true;
    // All four values are required; a partial set is not written.
    if (!privateKey_ || !publicKey_ || !serverPublicKey_ || !email_) {
        logger_.error("[CREDENTIAL] [ERROR] Missing credentials to save");
        return false;
    }
    const bool saved = credentialStore_->saveCredentials(deviceId_, publicDeviceId_, *email_,
                                                         *privateKey_, *publicKey_,
                                                         serialNumber_.value_or(""),
                                                         *serverPublicKey_);
    if (!saved) logger_.error("[CREDENTIAL] [ERROR] Failed to save credentials");
    return saved;
}

bool AuthenticationManager::updateStoredServerKey() {
    if (!shouldSaveCredentials_) return true;
    if (!email_) {
        logger_.error("[CREDENTIAL] [ERROR] No email set for credential update");
        return false;
    }
    // Callers set serverPublicKey_ before calling, and the stored entry is found by raw device id
    // and e-mail.
    return credentialStore_->updateServerPublicKey(deviceId_, *email_, *serverPublicKey_);
}

// --- authorization of a bound device ------------------------------------------

bool AuthenticationManager::fetchServerKey() {
    // Called after a 403 to replace serverPublicKey_ before the second attempt.
    const Json reply = apiHandler_->get("server/key", {}, DEFAULT_NAMESPACE, withTimeout());
    const auto key = textMember(reply, "serverPublicKey");
    if (!key) {
        logger_.error("[KEY-ROTATION] [ERROR] No server public key in response");
        return false;
    }
    serverPublicKey_ = key;
    logger_.info("[KEY-ROTATION] Updated to latest server key: " + preview(key) + "...");
    return true;
}

bool AuthenticationManager::authorize(const std::optional<std::string>& /*email*/) {
    // A device already bound in this run sends no request.
    if (serverTime_ && sessionToken_) return true;
    if (!privateKey_) {
        logger_.error("[ERROR] No stored private key (device not previously bound)");
        return false;
    }
    if (!serverPublicKey_) {
        logger_.error("[ERROR] No server public key available for encryption");
        return false;
    }
    const std::optional<std::string> keyBefore = serverPublicKey_;
    // There are at most two attempts; the second runs only after a 403 and a successful key fetch.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The payload is the public device id, serial number (empty when unknown) and client
        // version, joined by colons.
        const std::string payload =
            publicDeviceId_ + ":" + serialNumber_.value_or("") + ":" + clientVersion_;
        std::string encrypted;
        try {
            // An exception is only logged. encrypted stays empty, and the next check ends the call
            // with false.
            encrypted = crypto_->encryptWithPublicKey(payload, *serverPublicKey_);
        } catch (const std::exception& e) {
            logger_.error(std::string("[ERROR] Encryption with the server key failed: ") +
                          e.what());
        }
        if (encrypted.empty()) {
            logger_.error("[ERROR] Failed to encrypt payload with server public key");
            return false;
        }
        Json body;
        body["encryptedPayload"] = encrypted;
        // The signature covers the ciphertext, not the plain payload.
        body["signature"] = crypto_->signMessage(encrypted, *privateKey_);
        Json reply;
        try {
            reply = apiHandler_->post("user/authentication", {}, &body, std::nullopt, false,
                                      withTimeout());
        } catch (const HttpError& e) {
            const int status = e.statusCode();
            if (status == 403) {
                logger_.warning("[KEY-ROTATION] Server returned 403 - key rotation detected");
                if (attempt == 0) {
                    // continue re-encrypts with the newly fetched key.
                    if (fetchServerKey()) continue;
                    logger_.error("[ERROR] Failed to fetch latest server key");
                    return false;
                }
                logger_.error("[ERROR] Still getting 403 after key update - authentication failed");
                return false;
            }
            // 400 and 401 become UnauthorizedError; any other status is rethrown unchanged.
            if (status == 400 || status == 401)
                throw UnauthorizedError("Unauthorized operation", status,
                                        HttpResponse{.statusCode = status, .body = e.body()});
            throw;
        }
        if (!processToken(textMember(reply, "token"), textMember(reply, "serverPublicKey"),
                          textMember(reply, "voucher"))) {
            logger_.error("[ERROR] Voucher verification failed");
            return false;
        }
        // A key fetched after a 403 is now vouched for by the endorsement key
        // (the voucher covers it): keep it, or every later start would meet
        // the 403 again.
        if (serverPublicKey_ != keyBefore && email_) updateStoredServerKey();
        // Authorization ends with a device binding, which signs the new token's nonce and sets
        // serverTime_.
        return bindDevice();
    }
    return false;
}

// --- small pieces ---------------------------------------------------------------

std::string AuthenticationManager::loginSessionText(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    // localtime_r is the POSIX form that writes into the caller's struct.
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            now.time_since_epoch()).count() % 1000000;
    std::string result = text;
    // The fraction is appended only when non-zero: 250 µs adds ".000250", and a whole second adds
    // nothing.
    if (micros != 0) {
        char fraction[16];
        std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros));
        result += fraction;
    }
    return result;
}

std::string AuthenticationManager::makeLoginSessionId(std::chrono::system_clock::time_point now) {
    // The session id names the login in the browser's page and in the poll
    // that hands out the query token: from the time alone it could be
    // guessed, so 128 random bits go into the hash with it.
    std::uint8_t salt[16];
    // RAND_bytes returns 1 only on success. Without random bytes, the login is aborted rather than
    // hashing the time alone.
    if (RAND_bytes(salt, sizeof salt) != 1) throw CryptoError("No random bytes for the login session");
    // The salt goes in as hex after the time text, and the digest of both is the id.
    return auth::blake2bHex(loginSessionText(now) + toHex(BytesView(salt, sizeof salt)), 16);
}

std::string AuthenticationManager::percentEncode(const std::string& text) {
    static const char* HEX = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // Letters, digits, "_.-~" and '/' are kept; every other byte is escaped, so "a+b@c"
        // becomes "a%2Bb%40c". A multi-byte UTF-8 character gives one escape per byte.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '.' || c == '-' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high nibble comes first, then the low one: '@' (0x40) gives "40".
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

}  // namespace pwg
