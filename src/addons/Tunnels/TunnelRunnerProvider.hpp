#pragma once
// The user's choice of tunnel: tunnel programs (cloudflared, ngrok, ...) and
// fixed public URLs listed in "tunnels.json", which of them can be used on
// this machine, which one is preferred, and the runner type that uses it.
//
// The file holds {"tunnels": {key: entry, ...}, "settings": {...}}; an entry
// is a program to run ("binary", "args" with {port} and {localhost}, a
// "url_pattern" that finds the public URL in its output, a "timeout") or a
// fixed "url". The file is the provider's only state: settings are read
// afresh whenever they are needed. It is read only when it is the user's own
// regular file that no one else can write (see readUserFile).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bases/Kernel/EventArgs.hpp"
#include "bases/Kernel/Logger.hpp"
#include "bases/Tunnel/TunnelRunnerProviderFactory.hpp"

namespace pwg {
class ArgParser;
class ParsedArgs;
}  // namespace pwg

namespace pwg::tunnels {

using Json = nlohmann::ordered_json;

inline constexpr const char* TUNNELS_FILE_NAME = "tunnels.json";
inline constexpr const char* DEFAULT_TUNNEL = "default";
inline constexpr const char* DEFAULT_URL_PATTERN = R"(https?://[^\s]+)";
inline constexpr double DEFAULT_URL_TIMEOUT_SECONDS = 30;

// Finds a program on the search path (SettingsGetter::which by default).
using ProgramFinder = std::function<std::optional<std::filesystem::path>(const std::string&)>;

class TunnelRunnerProvider : public TunnelRunnerClassProvider,
                             public std::enable_shared_from_this<TunnelRunnerProvider> {
  public:
    // Reads `configPath`, or the file found in the storage places; without
    // one the default configuration is used as it is, and written only when
    // a share asks for a tunnel runner (getTunnelRunnerClass): looking at the
    // options, the help or the version writes nothing.
    explicit TunnelRunnerProvider(std::optional<std::filesystem::path> configPath = std::nullopt,
                                  ProgramFinder findProgram = {});

    const std::filesystem::path& configPath() const { return configPath_; }
    // The "tunnels" object as loaded; empty when loading failed.
    const Json& tunnelConfigs() const { return tunnelConfigs_; }

    // Keys of the usable entries in file order; "default" last when asked.
    std::vector<std::string> getAvailableTunnels(bool includeDefault = false) const;
    std::optional<Json> getTunnelConfig(const std::string& name) const;
    // The entry the next runner uses, or nothing for the tunnel of the base
    // runner type.
    std::optional<std::string> getPreferredTunnel() const;
    // The "settings" object of the file as it is now (the default's when
    // there is no file yet); empty when unreadable.
    Json getSettings() const;
    // Where the program is, for an entry's "binary".
    std::optional<std::filesystem::path> findProgram(const std::string& binary) const;

    TunnelRunnerClass getTunnelRunnerClass(TunnelRunnerClass baseTunnelRunnerClass) override;

    // Adds --preferred-tunnel to the share command (choices: the available
    // tunnels, then "default").
    void registerCLIArguments(ArgParser& share) const;
    // Stores a --preferred-tunnel value in the file for this and later runs.
    void handlePreferredTunnelSetting(const ParsedArgs& args) const;

    // Writes `config` as JSON indented by two spaces, members in their order,
    // creating the directory when needed. Fails with the reason.
    void saveConfig(const Json& config) const;

    static Json defaultConfig();

  private:
    Json readFile() const;
    void load();
    bool configFileExists() const;
    // Writes the default configuration where the file belongs, when there
    // is none yet, so that the user finds it there to edit.
    void writeDefaultConfigIfMissing() const;

    std::filesystem::path configPath_;
    Json tunnelConfigs_ = Json::object();
    ProgramFinder findProgram_;
    Logger logger_;
};

// Where the provider looks for the file when it is given none: the
// PWG_STORAGE_LOCATION directory, the home storage directory, the platform
// one. Never the working directory: the file names programs to run, and the
// working directory may hold files that came from someone else.
std::optional<std::filesystem::path> findTunnelConfig();
// Where the default file is written when none exists; absent when the user
// has no storage place at all.
std::optional<std::filesystem::path> defaultTunnelConfigPath();

std::shared_ptr<TunnelRunnerProvider> createTunnelRunnerProvider(
    std::optional<std::filesystem::path> configPath = std::nullopt);

// The addon's load(): a provider (which writes the default file when there
// is none) whose handlers join the share options and the parsed arguments.
void load();

}  // namespace pwg::tunnels
