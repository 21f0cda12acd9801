// The tunnel configuration: which entries can be used, which one is chosen,
// where the file is found and how it is written and updated.
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "addons/Tunnels/ExternalTunnelRunner.hpp"
#include "addons/Tunnels/TunnelRunnerProvider.hpp"
#include "bases/Kernel/AddonsManager.hpp"
#include "bases/Kernel/StorageLocator.hpp"
#include "bases/Settings/SettingsGetter.hpp"
#include "bases/Utils/JsonWriter.hpp"
#include "core/ParsedArgs.hpp"
#include "support/TestEnvironment.hpp"

using namespace pwg;
using namespace pwg::tunnels;
using pwg::test::readFile;
using pwg::test::ScopedCwd;
using pwg::test::ScopedEnv;
using pwg::test::TempDir;
using pwg::test::writeFile;

namespace {

class TunnelRunnerProviderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        AddonsManager::getInstance().setEnabledAddons(std::vector<std::string>{});
        SettingsGetter::instance(ExecutionMode::DEVELOPMENT);
    }

    // A provider over `config` in which only `installed` programs exist.
    std::shared_ptr<TunnelRunnerProvider> providerFor(const Json& config,
                                                      std::set<std::string> installed = {}) {
        writeFile(file_, config.dump());
        return std::make_shared<TunnelRunnerProvider>(
            file_, [installed](const std::string& name) -> std::optional<std::filesystem::path> {
                if (!installed.count(name)) return std::nullopt;
                return "/opt/tunnels/" + name;
            });
    }

    TempDir dir_;
    std::filesystem::path file_ = dir_ / "tunnels.json";
};

Json program(const std::string& binary, bool enabled = true) {
    return {{"enabled", enabled}, {"binary", binary}};
}

struct ChoiceCase {
    const char* what;
    Json tunnels;
    Json settings;
    std::set<std::string> installed;
    std::vector<std::string> available;
    std::optional<std::string> chosen;
};

TEST_F(TunnelRunnerProviderTest, AvailabilityAndChoiceFollowTheFileAndTheSearchPath) {
    const Json mixed = {
        {"off", program("offtool", false)},
        {"unset", {{"binary", "unsettool"}}},
        {"textflag", {{"enabled", "true"}, {"binary", "texttool"}}},
        {"missing", program("notinstalled")},
        {"tool", program("tool")},
        {"fixed", {{"enabled", true}, {"url", "https://files.example.org"}}},
        {"portonly", {{"enabled", true}, {"url", "files.example.org:{port}"}}},
        {"ftp", {{"enabled", true}, {"url", "ftp://files.example.org"}}},
        {"bare", {{"enabled", true}}},
    };
    const std::set<std::string> all = {"offtool", "unsettool", "texttool", "tool"};
    const std::vector<std::string> usable = {"tool", "fixed", "portonly", "bare"};
    const std::vector<ChoiceCase> cases = {
        {"preferred and usable", mixed, {{"preferred_tunnel", "fixed"}}, all, usable, "fixed"},
        {"preferred disabled: the fall-back order",
         mixed,
         {{"preferred_tunnel", "off"}, {"fallback_order", {"missing", "bare", "tool"}}},
         all,
         usable,
         "bare"},
        {"entry without enabled is never used",
         mixed,
         {{"preferred_tunnel", "unset"}, {"fallback_order", {"textflag", "default", "tool"}}},
         all,
         usable,
         std::nullopt},
        {"no usable name in the order, no default: first usable in file order",
         mixed,
         {{"preferred_tunnel", "missing"}, {"fallback_order", {"off", "ftp"}}},
         all,
         usable,
         "tool"},
        {"preferred default", mixed, {{"preferred_tunnel", "default"}}, all, usable, std::nullopt},
        {"no settings at all means default", mixed, Json::object(), all, usable, std::nullopt},
        {"nothing usable",
         {{"missing", program("notinstalled")}},
         {{"preferred_tunnel", "missing"}},
         {},
         {},
         std::nullopt},
        {"default file, no program installed",
         TunnelRunnerProvider::defaultConfig()["tunnels"],
         TunnelRunnerProvider::defaultConfig()["settings"],
         {},
         {},
         std::nullopt},
        {"default file with ngrok installed",
         TunnelRunnerProvider::defaultConfig()["tunnels"],
         TunnelRunnerProvider::defaultConfig()["settings"],
         {"ngrok"},
         {"ngrok"},
         "ngrok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto provider =
            providerFor({{"tunnels", c.tunnels}, {"settings", c.settings}}, c.installed);
        EXPECT_EQ(provider->getAvailableTunnels(), c.available);
        EXPECT_EQ(provider->getPreferredTunnel(), c.chosen);
        auto withDefault = c.available;
        withDefault.push_back("default");
        EXPECT_EQ(provider->getAvailableTunnels(true), withDefault);
    }
}

TEST_F(TunnelRunnerProviderTest, RunnerReportsTheEntryAndFallsBackToItsBase) {
    auto provider = providerFor(
        {{"tunnels",
          {{"named", {{"enabled", true}, {"name", "My Tunnel"}, {"url", "https://a.example"}}},
           {"plain", {{"enabled", true}, {"url", "https://b.example"}}}}},
         {"settings", {{"preferred_tunnel", "named"}}}});
    const auto runnerClass = provider->getTunnelRunnerClass(tunnelRunnerClass());
    EXPECT_EQ(runnerClass(10)->getTunnelType(), "My Tunnel");

    provider =
        providerFor({{"tunnels", {{"plain", {{"enabled", true}, {"url", "https://b.example"}}}}},
                     {"settings", {{"preferred_tunnel", "plain"}}}});
    EXPECT_EQ(provider->getTunnelRunnerClass(tunnelRunnerClass())(10)->getTunnelType(), "plain");

    provider =
        providerFor({{"tunnels", Json::object()}, {"settings", {{"preferred_tunnel", "x"}}}});
    auto runner = provider->getTunnelRunnerClass(tunnelRunnerClass())(10);
    EXPECT_EQ(runner->getTunnelType(), "default");
    EXPECT_FALSE(dynamic_cast<ExternalTunnelRunner&>(*runner).preferredTunnel());
}

TEST_F(TunnelRunnerProviderTest, BrokenFileMeansNoEntriesAndTheBaseTunnel) {
    for (const std::string text : {"{ broken", "[1, 2]", R"({"tunnels": ["a"]})", ""}) {
        SCOPED_TRACE(text);
        writeFile(file_, text);
        TunnelRunnerProvider provider(file_);
        EXPECT_TRUE(provider.tunnelConfigs().empty());
        EXPECT_EQ(provider.getPreferredTunnel(), std::nullopt);
        EXPECT_EQ(readFile(file_), text) << "a broken file is left for the user to mend";
    }
}

// The file names programs to run: one that someone else could have written
// or changed is not used at all.
TEST_F(TunnelRunnerProviderTest, AFileOthersCouldChangeIsNotUsed) {
    const Json config = {{"tunnels", {{"x", program("sh")}}},
                         {"settings", {{"preferred_tunnel", "x"}}}};
    const auto anyProgram = [](const std::string& name) -> std::optional<std::filesystem::path> {
        return "/opt/tunnels/" + name;
    };
    writeFile(dir_ / "real.json", config.dump());
    ASSERT_EQ(TunnelRunnerProvider(dir_ / "real.json", anyProgram).getPreferredTunnel(), "x");

    std::filesystem::create_symlink(dir_ / "real.json", file_);
    EXPECT_TRUE(TunnelRunnerProvider(file_, anyProgram).tunnelConfigs().empty());
    std::filesystem::remove(file_);
    writeFile(file_, config.dump());
    std::filesystem::permissions(file_, std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::add);
    TunnelRunnerProvider writable(file_, anyProgram);
    EXPECT_TRUE(writable.tunnelConfigs().empty());
    EXPECT_EQ(writable.getPreferredTunnel(), std::nullopt);
}

TEST_F(TunnelRunnerProviderTest, AnEarlierBoreEntryMatchesOnlyBoresAnnouncement) {
    auto provider = providerFor(
        {{"tunnels",
          {{"bore", {{"enabled", true}, {"binary", "bore"}, {"url_pattern", R"(bore\.pub:\d+)"}}}}}});
    EXPECT_EQ(provider->getTunnelConfig("bore")->at("url_pattern"),
              TunnelRunnerProvider::defaultConfig()["tunnels"]["bore"]["url_pattern"]);
}

TEST_F(TunnelRunnerProviderTest, DefaultFileIsWrittenOnceInTheStorageDirectoryWhenAShareNeedsIt) {
    TempDir storage, work;
    ScopedEnv location("PWG_STORAGE_LOCATION", storage.path().string());
    ScopedCwd cwd(work.path());
    // A file in the working directory may have come with someone else's files.
    writeFile(
        work / "tunnels.json",
        R"({"tunnels": {"x": {"enabled": true, "binary": "sh"}}, "settings": {"preferred_tunnel": "x"}})");

    // Reading the configuration (for the options, the help or the version)
    // writes nothing: the default is used as it is.
    auto first = std::make_shared<TunnelRunnerProvider>();
    EXPECT_EQ(first->configPath(), storage / "tunnels.json");
    EXPECT_EQ(first->tunnelConfigs().size(), 7u);
    EXPECT_EQ(first->getSettings(), TunnelRunnerProvider::defaultConfig()["settings"]);
    EXPECT_EQ(first->getPreferredTunnel(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(storage / "tunnels.json"));

    // A share asking for its tunnel runner leaves the file for the user to edit.
    first->getTunnelRunnerClass(tunnelRunnerClass());
    const std::string written = readFile(storage / "tunnels.json");
    EXPECT_EQ(written, toJsonText(TunnelRunnerProvider::defaultConfig(), JsonLayout::INDENTED));
    EXPECT_EQ(written.substr(0, 33), "{\n  \"tunnels\": {\n    \"cloudflare\"");
    // For its owner alone, like the rest of the storage directory's files.
    EXPECT_EQ(std::filesystem::status(storage / "tunnels.json").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    writeFile(storage / "tunnels.json", R"({"tunnels": {}, "settings": {}})");
    TunnelRunnerProvider second;
    EXPECT_EQ(readFile(storage / "tunnels.json"), R"({"tunnels": {}, "settings": {}})");
    EXPECT_TRUE(second.tunnelConfigs().empty());
}

TEST_F(TunnelRunnerProviderTest, PreferredTunnelIsStoredKeepingTheRestOfTheFile) {
    auto provider =
        providerFor({{"tunnels",
                      {{"b", {{"enabled", true}, {"url", "https://b.example"}}},
                       {"a", {{"enabled", true}, {"url", "https://a.example"}}}}},
                     {"settings", {{"fallback_order", {"a"}}, {"preferred_tunnel", "a"}}},
                     {"zeta", 1}});
    EXPECT_EQ(provider->getPreferredTunnel(), "a");

    ParsedArgs args;
    args.set("preferredTunnel", std::string("b"));
    provider->handlePreferredTunnelSetting(args);
    EXPECT_EQ(provider->getPreferredTunnel(), "b");
    EXPECT_EQ(
        readFile(file_),
        "{\n  \"tunnels\": {\n    \"b\": {\n      \"enabled\": true,\n      \"url\": "
        "\"https://b.example\"\n    },\n    \"a\": {\n      \"enabled\": true,\n      \"url\": "
        "\"https://a.example\"\n    }\n  },\n  \"settings\": {\n    \"fallback_order\": [\n      "
        "\"a\"\n    ],\n    \"preferred_tunnel\": \"b\"\n  },\n  \"zeta\": 1\n}");

    args.set("preferredTunnel", std::string("default"));
    provider->handlePreferredTunnelSetting(args);
    EXPECT_EQ(provider->getPreferredTunnel(), std::nullopt);

    // No option: nothing changes. No file: the default one with the setting
    // is made. A file that cannot be read is not written over.
    ParsedArgs none;
    provider->handlePreferredTunnelSetting(none);
    std::filesystem::remove(file_);
    provider->handlePreferredTunnelSetting(args);
    Json expected = TunnelRunnerProvider::defaultConfig();
    expected["settings"]["preferred_tunnel"] = "default";
    EXPECT_EQ(readFile(file_), toJsonText(expected, JsonLayout::INDENTED));
    writeFile(file_, "{ \"tunnels\": { oops");
    EXPECT_THROW(provider->handlePreferredTunnelSetting(args), UserError);
    EXPECT_EQ(readFile(file_), "{ \"tunnels\": { oops");
}

}  // namespace
