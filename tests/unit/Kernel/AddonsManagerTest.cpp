#include <gtest/gtest.h>

#include "bases/Kernel/AddonsManager.hpp"
#include "bases/Kernel/EventService.hpp"
#include "bases/Kernel/ModuleRegistry.hpp"
#include "fake_addons/FakeInterface.hpp"
#include "support/TestEnvironment.hpp"

namespace pwg {
namespace {

using Names = std::vector<std::string>;

class AddonsManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        manager().setSearchPath({PWG_FAKE_ADDON_DIR});
    }
    void TearDown() override {
        AddonsManager::destroyInstance();
        EventService::destroyInstance();
    }
    static AddonsManager& manager() { return AddonsManager::getInstance(); }
    static Names failedNames() {
        Names names;
        for (const auto& [name, error] : manager().getFailedAddons()) names.push_back(name);
        return names;
    }
};

TEST_F(AddonsManagerTest, LoadsInOrderAndRecordsAMissingToolkitAsFailed) {
    manager().loadAllAddons();
    EXPECT_EQ(manager().getLoadedAddons(), (Names{"API", "Features", "Upload", "Tunnels"}));
    ASSERT_EQ(manager().getFailedAddons().size(), 1u);
    EXPECT_EQ(manager().getFailedAddons()[0].first, "GUI");
    // The loader's own reason names the library that is missing.
    EXPECT_NE(manager().getFailedAddons()[0].second.find("libpwg-fake-toolkit.so"),
              std::string::npos);
}

TEST_F(AddonsManagerTest, MissingDependenciesCascadeWithTheirMessages) {
    struct Case {
        Names enabled;
        Names loaded;
        Names failed;
        std::string firstMessage;
    };
    const std::vector<Case> cases = {
        {{"API", "Upload", "Tunnels", "GUI"}, {"API", "Tunnels"}, {"Upload", "GUI"},
         "Upload addon requires Features addon (addons/Features) to function properly"},
        {{"Features", "Upload", "Tunnels", "GUI"}, {"Tunnels"}, {"Features", "Upload", "GUI"},
         "Features addon requires API addon (addons/API) to function properly"},
    };
    for (const auto& c : cases) {
        manager().reset();
        manager().setEnabledAddons(c.enabled);
        manager().loadAllAddons();
        EXPECT_EQ(manager().getLoadedAddons(), c.loaded);
        EXPECT_EQ(failedNames(), c.failed);
        EXPECT_EQ(manager().getFailedAddons().at(0).second, c.firstMessage);
    }
}

TEST_F(AddonsManagerTest, AbsentModuleIsAnImportFailure) {
    EXPECT_FALSE(manager().loadAddon("Nowhere"));
    ASSERT_EQ(manager().getFailedAddons().size(), 1u);
    EXPECT_EQ(manager().getFailedAddons()[0].second, "No module named 'addons.Nowhere'");
    EXPECT_FALSE(manager().isAddonLoaded("Nowhere"));
}

TEST_F(AddonsManagerTest, LoadEntryRunsOnceAndItsSubscriptionsWork) {
    EXPECT_TRUE(manager().loadAddon("Tunnels"));
    int hits = 0;
    EventService::getInstance().trigger("/test/loaded", {{"hits", &hits}});
    EXPECT_EQ(hits, 1);
}

TEST_F(AddonsManagerTest, AddonWithoutLoadCountsAsLoadedAndListsAreCopies) {
    EXPECT_TRUE(manager().loadAddon("Plain"));
    auto loaded = manager().getLoadedAddons();
    loaded.push_back("Intruder");
    EXPECT_EQ(manager().getLoadedAddons(), Names{"Plain"});
}

TEST_F(AddonsManagerTest, InterfacesAreFoundOnlyForLoadedAddonsAndAsTheirOwnType) {
    EXPECT_EQ(manager().getAddonInterface<test::FakeAddonInterface>("API"), nullptr);  // not loaded
    manager().loadAddon("API");
    const auto* api = manager().getAddonInterface<test::FakeAddonInterface>("API");
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->addonName, "API");
    EXPECT_EQ(manager().getAddonInterface<test::OtherAddonInterface>("API"), nullptr);
}

TEST_F(AddonsManagerTest, AddonBuiltForAnotherInterfaceFailsAtLoadAndTheRestLoads) {
    struct Case {
        std::string addon;
        std::string message;
    };
    const std::string stale = " was built for another version of the program and is left out: ";
    const std::vector<Case> cases = {
        {"Outdated", "Addon Outdated" + stale +
                         "it provides pwg::test::FakeAddonInterface version 0, the program needs "
                         "version 1"},
        {"Stranger", "Addon Stranger" + stale +
                         "it provides pwg::test::OtherAddonInterface, the program needs "
                         "pwg::test::FakeAddonInterface"},
        {"Silent", "Addon Silent" + stale +
                       "it provides no interface, the program needs pwg::test::FakeAddonInterface"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addon);
        manager().reset();
        for (const auto& name : {c.addon, std::string("API")})
            manager().expectInterface<test::FakeAddonInterface>(name);
        manager().setEnabledAddons(Names{c.addon, "API"});
        ::testing::internal::CaptureStderr();
        manager().loadAllAddons();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message + "\n");
        EXPECT_EQ(manager().getLoadedAddons(), Names{"API"});
        ASSERT_EQ(failedNames(), Names{c.addon});
        EXPECT_EQ(manager().getFailedAddons()[0].second, c.message);
        EXPECT_EQ(manager().getAddonInterface<test::FakeAddonInterface>(c.addon), nullptr);
    }
}

TEST_F(AddonsManagerTest, FailingLoadIsRecordedOrRaisedWithRaiseException) {
    EXPECT_FALSE(manager().loadAddon("Exploding"));
    EXPECT_EQ(manager().getFailedAddons().at(0).second, "load exploded");

    test::ScopedEnv raise("RAISE_EXCEPTION", "True");
    manager().reset();
    EXPECT_THROW(manager().loadAddon("Exploding"), RuntimeError);
    EXPECT_EQ(failedNames(), Names{"Exploding"});
}

TEST_F(AddonsManagerTest, ReloadForgetsTheOldStateAndLoadsAgain) {
    manager().loadAddon("Upload");  // fails: Features is missing
    manager().loadAddon("API");
    manager().loadAddon("Features");
    ASSERT_EQ(failedNames(), Names{"Upload"});
    EXPECT_TRUE(manager().reloadAddon("Upload"));
    EXPECT_TRUE(manager().getFailedAddons().empty());
    EXPECT_EQ(manager().getLoadedAddons(), (Names{"API", "Features", "Upload"}));
}

TEST_F(AddonsManagerTest, BuiltinAddonsNeedNoModule) {
    manager().registerBuiltinAddon("Linked", [](AddonUnit& unit) {
        unit.provide(test::OtherAddonInterface{.value = 7});
    });
    EXPECT_TRUE(manager().loadAddon("Linked"));
    const auto* linked = manager().getAddonInterface<test::OtherAddonInterface>("Linked");
    ASSERT_NE(linked, nullptr);
    EXPECT_EQ(linked->value, 7);
}

TEST(ClassForNameTest, ResolvesModulesObjectsAndReportsImportErrors) {
    ModuleRegistry::instance().registerObject("addons.auth.Cryptography", "Backend", 1);
    EXPECT_EQ(classForNameAs<int>("addons.auth.Cryptography.Backend"), 1);
    auto module = classForName("addons.auth.Cryptography");
    EXPECT_EQ(std::any_cast<const Module*>(module)->name, "addons.auth.Cryptography");
    try {
        classForName("addons.auth.Cryptography.Missing");
        FAIL() << "expected ImportError";
    } catch (const ImportError& e) {
        EXPECT_STREQ(e.what(), "Unable to import 'addons.auth.Cryptography.Missing'.");
    }
    EXPECT_THROW(classForName("no.such.module"), ImportError);
    EXPECT_THROW(classForNameAs<std::string>("addons.auth.Cryptography.Backend"), TypeError);
}

}  // namespace
}  // namespace pwg
