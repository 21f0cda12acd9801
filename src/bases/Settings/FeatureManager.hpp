#pragma once
// The feature manager as the core sees it: the Features addon supplies the
// real one (accounts, upload permission); without it
// DummyFeatureManager stands in.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Singleton.hpp"
#include "bases/Settings/APIHandler.hpp"
#include "bases/Settings/User.hpp"

namespace pwg {

class SettingsGetter;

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
};

using FeatureManagerFactory = std::function<std::shared_ptr<FeatureManager>(SettingsGetter&)>;

class ShareClassHooks;  // core/ShareClassHooks.hpp: the share is built above this layer

// What the Features addon hands the program: the feature manager factory and
// the class hooks of a share. VERSION changes with the struct.
struct FeaturesAddonInterface {
    static constexpr std::uint32_t VERSION = 1;
    FeatureManagerFactory createFeatureManager;
    std::shared_ptr<ShareClassHooks> shareClassHooks;
};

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
