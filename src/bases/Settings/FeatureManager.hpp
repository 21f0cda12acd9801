#pragma once
// The feature manager as the core sees it: the Features addon supplies the
// real one (accounts, upload permission, class hooks); without it
// DummyFeatureManager stands in.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bases/Kernel/Singleton.hpp"

namespace pwg {

class SettingsGetter;

struct User {
    std::optional<std::string> name;
    std::optional<std::string> email;
};

class FeatureManager {
public:
    virtual ~FeatureManager() = default;

    virtual const User& user() const = 0;
    virtual bool allowUpload() = 0;
    virtual std::string getUploadUnavailableMessage() = 0;
    // Retention names the user may choose, in the order shown.
    virtual std::vector<std::string> getUploadRetentionTimes() = 0;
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
