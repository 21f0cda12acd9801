/*
 * Implements the addon's feature manager around an account record that is filled on first read.
 * user() first restores the login from the credential file (resolveAccountKey), which sets the
 * serial number and the authentication manager. When a serial number was found, it then fetches
 * the name and e-mail from the service (loadUserInformation). The mutable flags let const readers
 * fill these caches, and clearFlags makes the next user() resolve again. login, logout and
 * getStatus print to the terminal and reset or read that state, and the share hooks put the
 * addon's tunnel runner, download handler and WebRTC manager types in place.
 */
#include "addons/Features/FeatureManager.hpp"

#include <nlohmann/json.hpp>

#include "addons/Features/EnhancedDownloadHandler.hpp"
#include "addons/Features/EnhancedTunnelRunner.hpp"
#include "addons/Features/EnhancedWebRTCManager.hpp"
#include "addons/Features/ServiceFailure.hpp"
#include "addons/auth/Device.hpp"
#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Output.hpp"
#include "bases/Kernel/StorageLocator.hpp"
#include "bases/Settings/Constants.hpp"
#include "bases/Settings/SettingsGetter.hpp"

namespace pwg::features {

namespace {

const char* const USER_INFORMATION_ACTION =
    "Please report this problem to support by e-mail so that we can look into your account.";

// Gives nothing when the reply is not an object, or when the member is missing or is not a string.
// A malformed answer therefore leaves the field unset instead of throwing.
std::optional<std::string> textMember(const Json& reply, const char* name) {
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find(name);
    if (it == reply.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// resolveAccountKey treats a StorageUnavailable raised while building this store as having no
// login.
CredentialStore credentialFileStore() {
    return CredentialStore(CryptoInterface(), std::nullopt,
                           StorageLocator::getInstance().findStorage(CREDENTIAL_FILE_NAME));
}

}  // namespace

// Clears the resolved state so that the next user() reads the credential file and the service
// again for the new record. The storage directory and device id are also found again when next
// asked for.
void FeatureManager::initialize(User user) {
    user_ = std::move(user);
    serialNumber_.reset();
    accountKeyResolved_ = false;
    userInformationLoaded_ = false;
    storageDir_.reset();
    authenticationManager_ = nullptr;
    deviceId_.reset();
}

const std::filesystem::path& FeatureManager::storageDir() const {
    if (storageDir_) return *storageDir_;
    // A share that needs no account runs without a place to store files; the
    // account commands say why they cannot work when there is none.
    try {
        // The result is cached either way, with an empty path standing for no storage, so the
        // lookup and its log line happen only once.
        storageDir_ = StorageLocator::getInstance().ensureStorageDir();
    } catch (const StorageUnavailable& e) {
        logger_.info(e.what());
        storageDir_ = std::filesystem::path();
    }
    return *storageDir_;
}

const std::string& FeatureManager::deviceId() const {
    // The id is generated once and kept until initialize() resets it, so credentials are always
    // loaded with the same id.
    if (!deviceId_) deviceId_ = Device::generateId();
    return *deviceId_;
}

const User& FeatureManager::user() const {
    // Order matters: the serial number read from the credential file decides whether the service
    // is asked at all. The loaded flag is set even when there is no serial number or the fetch
    // failed, so a failing service is asked once per resolution, not on every read.
    if (!accountKeyResolved_) resolveAccountKey();
    if (!userInformationLoaded_ && serialNumber_) loadUserInformation();
    userInformationLoaded_ = true;
    return user_;
}

const std::optional<std::string>& FeatureManager::serialNumber() const {
    // Called for its side effect, since the serial number is only known once the account key has
    // been resolved.
    user();
    return serialNumber_;
}

void FeatureManager::resolveAccountKey() const {
    std::optional<CredentialStore> found;
    try {
        // Held in an optional so that the StorageUnavailable case can return before any store
        // exists.
        found.emplace(credentialFileStore());
    } catch (const StorageUnavailable&) {
        accountKeyResolved_ = true;  // nowhere to keep a login, so there is none
        return;
    }
    const CredentialStore& store = *found;
    std::optional<Credentials> loaded;
    const auto info = store.getCredentialInfo();
    // Credentials are loaded only when the stored info carries an e-mail that is a string. The
    // device id takes part in loading them.
    if (info && info->email && info->email->is_string())
        loaded = store.loadCredentials(deviceId(), info->email->get<std::string>());
    if (loaded) {
        // An empty storageDir() means there is no storage place, and the authentication manager
        // then gets no directory.
        authenticationManager_ = &AuthenticationManager::instance(AuthenticationOptions{
            .storageDir = storageDir().empty() ? std::nullopt : std::optional(storageDir()),
            .deviceId = deviceId(),
            .email = info->email->get<std::string>(),
            .serverPublicKey = loaded->serverPublicKey,
            .privateKey = loaded->clientPrivateKey,
            .publicKey = loaded->clientPublicKey,
            .serialNumber = loaded->serialNumber,
        });
        serialNumber_ = loaded->serialNumber;
        user_.serialNumber = serialNumber_;
    } else if (store.hasCredentials()) {
        logger_.warning("[CREDENTIAL] Credential decryption failed - treating as first-time user");
    }
    accountKeyResolved_ = true;
}

void FeatureManager::loadUserInformation() const {
    Json reply;
    try {
        reply = SettingsGetter::getInstance().getAPIHandler()->get("user/" + *serialNumber_, {},
                                                                   DEFAULT_NAMESPACE, {});
    } catch (const UserInterrupt&) {
        // An interrupt must end the program, so it is not turned into an error reply like the
        // other failures.
        throw;
    } catch (const std::exception& e) {
        // One line for the person at the terminal; the details go to the log.
        logger_.error(std::string("Error getting user information: ") + e.what());
        // The failure becomes a reply shaped like a refusal from the service, so both cases are
        // printed and flagged by the code below.
        reply = Json{{"result", false}, {"message", describeServiceFailure(e)}};
    }
    // Only a result that equals true counts as success. A missing result or any other value takes
    // the failure path.
    if (reply.is_object() && reply.contains("result") && reply["result"] == true) {
        user_.name = textMember(reply, "user");
        user_.email = textMember(reply, "email");
        return;
    }
    // getStatus reads this flag and returns false.
    userInformationFailed_ = true;
    const std::string message =
        textMember(reply, "message").value_or("The service sent no account details");
    logger_.error("Error getting user information: " + message);
    flushPrint("Could not load your account details: " + message);
    flushPrint(USER_INFORMATION_ACTION);
}

void FeatureManager::clearFlags() const {
    accountKeyResolved_ = false;
    userInformationLoaded_ = false;
    userInformationFailed_ = false;
}

std::vector<std::string> FeatureManager::getUploadRetentionTimes() {
    std::vector<std::string> names;
    // Returns only the names, in the container's iteration order; the durations are not returned.
    for (const auto& [name, duration] : RETENTION_TIMES) names.push_back(name);
    return names;
}

std::shared_ptr<APIHandler> FeatureManager::getDeviceAPIHandler() {
    const User& record = user();
    // Throws the login message when any of these is missing: the e-mail, the authentication
    // manager, or its private key.
    if (!record.email || !authenticationManager_ || !authenticationManager_->privateKey())
        throw RuntimeError(LOGIN_REQUIRED_MESSAGE);
    AuthenticationManager& manager = *authenticationManager_;
    // The device is authorized again on each call before a handler is built.
    if (!manager.authorize(record.email)) throw RuntimeError(AUTHORIZE_FAILED_MESSAGE);
    return SettingsGetter::getInstance().getAPIHandler(
        "device", APIHandlerOptions{
                      .sessionToken = manager.sessionToken().value_or(""),
                      .deviceId = manager.publicDeviceId(),
                      .privateKey = manager.privateKey().value_or(""),
                      .crypto = manager.crypto(),
                      .serverTime = manager.serverTime().value_or(Json()),
                  });
}

bool FeatureManager::login(const std::optional<std::string>& email, const std::string& mode) {
    // Unlike storageDir(), login needs a place to store credentials. A StorageUnavailable from
    // ensureStorageDir therefore passes on to the caller here.
    if (storageDir().empty()) storageDir_ = StorageLocator::getInstance().ensureStorageDir();
    authenticationManager_ =
        &AuthenticationManager::instance(AuthenticationOptions{.storageDir = *storageDir_});
    if (!authenticationManager_->authenticate(email, mode)) {
        flushPrint("Login failed!");
        return false;
    }
    flushPrint("Login successful.");
    // When the login produced no serial number, the flags are cleared so that the next user()
    // resolves the account again.
    user();
    if (!serialNumber_) clearFlags();
    return true;
}

bool FeatureManager::logout() {
    flushPrint("Logging out and clearing credentials");
    credentialFileStore().deleteCredentials();
    flushPrint("Logout successful.");
    clearFlags();
    // The record and serial number are emptied as well, so nothing of the old account is shown
    // before the next resolution.
    serialNumber_.reset();
    user_ = User{};
    return true;
}

bool FeatureManager::getStatus() {
    const User& record = user();
    flushPrint("Authentication Status:");
    flushPrint("   User: " + record.name.value_or("Not logged in"));
    flushPrint("   Email: " + record.email.value_or("Not set"));
    // The record is printed even when the fetch failed; only the return value reports the failure.
    return !userInformationFailed_;
}

std::shared_ptr<pwg::FeatureManager> createFeatureManager(SettingsGetter&) {
    try {
        FeatureManager& manager = FeatureManager::instance(User{});
        // The singleton registry owns the manager; the pointer handed out
        // shares nothing.
        return std::shared_ptr<pwg::FeatureManager>(std::shared_ptr<void>(), &manager);
    } catch (const std::exception& e) {
        // A failure while building is reported and becomes a null manager, so it does not escape
        // the factory.
        sendException(getLogger("Features"), e);
        return nullptr;
    }
}

TunnelRunnerClass ShareHooks::getTunnelRunnerClass(TunnelRunnerClass tunnelRunnerClass) {
    return enhancedTunnelRunnerClass(std::move(tunnelRunnerClass));
}

HandlerClass ShareHooks::getDownloadHandlerClass(HandlerClass handlerClass) {
    return EnhancedDownloadHandler::derive(std::move(handlerClass));
}

WebRTCManagerClass ShareHooks::getWebRTCManagerClass(WebRTCManagerClass managerClass) {
    // The default track callback, startTrackEvent, is used.
    return EnhancedWebRTCManager::derive(std::move(managerClass));
}

}  // namespace pwg::features
