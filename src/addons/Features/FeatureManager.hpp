#pragma once
// The account glue of the Features addon: the user record (restored from the
// credential file on first read, completed with the account's name and
// e-mail address from the service), login, logout and status, and signed API
// handlers for the upload flows. Used from the main thread only.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "addons/auth/AuthenticationManager.hpp"
#include "bases/Kernel/Logger.hpp"
#include "bases/Kernel/Singleton.hpp"
#include "bases/Settings/FeatureManager.hpp"
#include "core/ShareClassHooks.hpp"

namespace pwg::features {

inline constexpr const char* LOGIN_REQUIRED_MESSAGE =
    "You need to use this feature after login. (Please run pwg login)";
inline constexpr const char* AUTHORIZE_FAILED_MESSAGE =
    "Authorize failed! Please try login again.";

class FeatureManager : public pwg::FeatureManager, public Singleton<FeatureManager> {
  public:
    void initialize(User user = {});

    // Resolved on first use: the credential file, then the service.
    const User& user() const override;
    const std::optional<std::string>& serialNumber() const;

    bool allowUpload() override { return true; }
    std::string getUploadUnavailableMessage() override { return {}; }
    std::vector<std::string> getUploadRetentionTimes() override;
    // A signed handler for the logged-in device; RuntimeError with the login
    // message without a login, with AUTHORIZE_FAILED_MESSAGE when the service
    // refuses the device.
    std::shared_ptr<APIHandler> getDeviceAPIHandler() override;

    bool login(const std::optional<std::string>& email, const std::string& mode);
    bool logout();
    // Prints the status; false when the account's details could not be
    // fetched from the service.
    bool getStatus();

    // Both are found when first asked for, so a run that needs no account
    // (the version, the help, a share without one) creates no directory and
    // reads no machine identity. The directory is empty when the user has no
    // storage place.
    const std::filesystem::path& storageDir() const;
    const std::string& deviceId() const;

  private:
    friend class Singleton<FeatureManager>;
    FeatureManager() = default;

    void resolveAccountKey() const;
    void loadUserInformation() const;
    void clearFlags() const;

    mutable User user_;
    mutable std::optional<std::string> serialNumber_;
    mutable bool accountKeyResolved_ = false;
    mutable bool userInformationLoaded_ = false;
    mutable bool userInformationFailed_ = false;
    mutable AuthenticationManager* authenticationManager_ = nullptr;
    mutable std::optional<std::filesystem::path> storageDir_;
    mutable std::optional<std::string> deviceId_;
    Logger logger_ = getLogger("Features");
};

// The addon's class hooks (its object "shareClassHooks").
class ShareHooks : public ShareClassHooks {
  public:
    // Types that report every download: as tunnel usage and an analytics
    // event for an HTTP download (EnhancedDownloadHandler), as an analytics
    // event for a direct one (EnhancedWebRTCManager).
    HandlerClass getDownloadHandlerClass(HandlerClass handlerClass) override;
    WebRTCManagerClass getWebRTCManagerClass(WebRTCManagerClass managerClass) override;
    // The service chooses the tunnel server (the given type's tunnel when
    // that fails).
    TunnelRunnerClass getTunnelRunnerClass(TunnelRunnerClass tunnelRunnerClass) override;
};

// The addon's exported factory "createFeatureManager": the manager, or
// nothing (after the error report) when it cannot be built.
std::shared_ptr<pwg::FeatureManager> createFeatureManager(SettingsGetter& settings);

}  // namespace pwg::features
