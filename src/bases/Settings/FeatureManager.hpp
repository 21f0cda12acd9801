#pragma once
// The feature manager as the core sees it: the Features addon supplies the
// real one (accounts, upload permission, class hooks); without it
// DummyFeatureManager stands in.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Singleton.hpp"
#include "bases/Server/DownloadHandler.hpp"
#include "bases/Settings/APIHandler.hpp"
#include "bases/Tunnel/TunnelRunner.hpp"
#include "bases/WebRTC/WebRTCManager.hpp"

namespace pwg {

class SettingsGetter;

struct User {
    std::optional<std::string> name;
    std::optional<std::string> email;
    // The account key the service issued; it identifies the account to the
    // upload service.
    std::optional<std::string> serialNumber;
};

class FeatureManager {
public:
    virtual ~FeatureManager() = default;

    virtual const User& user() const = 0;
    virtual bool allowUpload() = 0;
    virtual std::string getUploadUnavailableMessage() = 0;
    // Retention names the user may choose, in the order shown.
    virtual std::vector<std::string> getUploadRetentionTimes() = 0;
    // A signed service client for the logged-in device (the upload flows).
    // Without the Features addon nobody is logged in.
    virtual std::shared_ptr<APIHandler> getDeviceAPIHandler() {
        throw RuntimeError("You need to use this feature after login. (Please run pwg login)");
    }
    // The runner type a share uses, built on `tunnelRunnerClass`; unchanged
    // without the Features addon.
    virtual TunnelRunnerClass getTunnelRunnerClass(TunnelRunnerClass tunnelRunnerClass) {
        return tunnelRunnerClass;
    }
    // The handler and WebRTC manager types a share's server uses, built on
    // the given ones (download accounting); unchanged without the Features
    // addon.
    virtual HandlerClass getDownloadHandlerClass(HandlerClass handlerClass) {
        return handlerClass;
    }
    virtual WebRTCManagerClass getWebRTCManagerClass(WebRTCManagerClass managerClass) {
        return managerClass;
    }
};

// The Features addon's object "createFeatureManager".
using FeatureManagerFactory = std::function<std::shared_ptr<FeatureManager>(SettingsGetter&)>;

class DummyFeatureManager : public FeatureManager, public Singleton<DummyFeatureManager> {
public:
    const User& user() const override { return user_; }
    bool allowUpload() override { return false; }
    std::string getUploadUnavailableMessage() override { return "Features not available"; }
    std::vector<std::string> getUploadRetentionTimes() override;

private:
    friend class Singleton<DummyFeatureManager>;
    DummyFeatureManager() = default;
    User user_;  // DummyUser: no name, no e-mail
};

}  // namespace pwg
