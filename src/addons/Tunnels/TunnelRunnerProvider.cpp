#include "addons/Tunnels/TunnelRunnerProvider.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "addons/Tunnels/ExternalTunnelRunner.hpp"
#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Output.hpp"
#include "bases/Kernel/StorageLocator.hpp"
#include "bases/Kernel/UserFile.hpp"
#include "bases/Settings/SettingsGetter.hpp"
#include "bases/Utils/JsonWriter.hpp"
#include "core/ArgParser.hpp"
#include "core/PWGEvent.hpp"
#include "core/ParsedArgs.hpp"

namespace fs = std::filesystem;

namespace pwg::tunnels {

namespace {

// The public bore server the "bore" entry publishes through.
constexpr const char* PUBLIC_BORE_HOST = "bore.pub";
// Only the line that announces the tunnel ("listening at bore.pub:41234"):
// bore names the same host and a port in its errors too ("could not connect
// to bore.pub:7835"), which must never become the link.
constexpr const char* BORE_URL_PATTERN = R"((?<=listening at )bore\.pub:\d+)";
// What earlier default files hold for the bore entry.
constexpr const char* EARLIER_BORE_URL_PATTERN = R"(bore\.pub:\d+)";

std::optional<std::string> textMember(const Json& object, const char* name) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A configuration of a few dozen entries; anything far larger is not one.
constexpr std::size_t MAX_CONFIG_BYTES = 1024 * 1024;

// Writes the file for its owner alone (new files are not readable by others
// either), never through a link someone put in its place.
void writeOwnFile(const fs::path& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) throw OSError("Cannot write " + path.string() + ": " + std::strerror(errno));
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            throw OSError("Cannot write " + path.string() + ": " + std::strerror(error));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
        throw OSError("Cannot write " + path.string() + ": " + std::strerror(errno));
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

Json programEntry(const char* name, const char* binary, std::vector<std::string> args,
                  const std::string& urlPattern) {
    return Json{{"name", name},
                {"enabled", true},
                {"binary", binary},
                {"args", std::move(args)},
                {"url_pattern", urlPattern},
                {"timeout", 30}};
}

}  // namespace

std::optional<fs::path> findTunnelConfig() {
    // An explicit storage location is the only place looked at, as for every other
    // stored file: a configuration left in the home folder must not leak into it.
    std::error_code ec;
    for (const auto& place : StorageLocator::getInstance().places())
        if (fs::exists(fs::symlink_status(place / TUNNELS_FILE_NAME, ec)))
            return place / TUNNELS_FILE_NAME;
    return std::nullopt;
}

std::optional<fs::path> defaultTunnelConfigPath() {
    const auto places = StorageLocator::getInstance().places(Location::HOME);
    if (places.empty()) return std::nullopt;
    return places.front() / TUNNELS_FILE_NAME;
}

Json TunnelRunnerProvider::defaultConfig() {
    Json tunnels = Json::object();
    tunnels["cloudflare"] = programEntry("Cloudflare Tunnel", "cloudflared",
                                         {"tunnel", "--url", "http://127.0.0.1:{port}"},
                                         R"(https://[^\s]+\.trycloudflare\.com)");
    tunnels["cloudflare-fixed"] =
        Json{{"name", "Cloudflare Fixed Domain"},
             {"enabled", false},
             {"url", "https://share.example.com"},
             {"_comment",
              "Example of fixed URL tunnel, just specify the URL. Enable and set your own "
              "domain."}};
    tunnels["ngrok"] = programEntry("ngrok", "ngrok", {"http", "{port}", "--log", "stdout"},
                                    R"(https://[^\s]+\.ngrok[^\s]*)");
    tunnels["localtunnel"] =
        programEntry("LocalTunnel", "lt", {"--port", "{port}"}, R"(https://[^\s]+\.loca\.lt)");
    tunnels["loophole"] = programEntry("loophole", "loophole", {"http", "{port}"},
                                       R"(https://[^\s]+\.loophole\.site)");
    tunnels["devtunnel"] = programEntry("Dev Tunnel", "devtunnel", {"host", "-p", "{port}"},
                                        R"(https://[^\s]+\.devtunnels\.ms)");
    tunnels["bore"] = programEntry("bore", "bore", {"local", "{port}", "--to", PUBLIC_BORE_HOST},
                                   BORE_URL_PATTERN);
    return Json{
        {"tunnels", std::move(tunnels)},
        {"settings",
         {{"preferred_tunnel", "cloudflare"},
          {"fallback_order",
           {"cloudflare", "ngrok", "localtunnel", "loophole", "devtunnel", "bore", "default"}}}}};
}

TunnelRunnerProvider::TunnelRunnerProvider(std::optional<fs::path> configPath,
                                           ProgramFinder findProgram)
    : findProgram_(std::move(findProgram)), logger_(getLogger("Tunnels")) {
    if (!findProgram_)
        findProgram_ = [](const std::string& name) {
            return SettingsGetter::getInstance().which(name);
        };
    if (configPath) {
        configPath_ = *configPath;
    } else if (auto found = findTunnelConfig()) {
        configPath_ = *found;
    } else if (auto fallback = defaultTunnelConfigPath()) {
        configPath_ = *fallback;
    }
    std::error_code ec;
    const fs::path ignored = fs::current_path(ec) / TUNNELS_FILE_NAME;
    if (!configPath && !ec && ignored != configPath_ && fs::exists(ignored, ec))
        logger_.info("Not using " + ignored.string() +
                     ": the tunnel configuration is read from the storage directory only (" +
                     configPath_.string() + ")");
    load();
}

void TunnelRunnerProvider::load() {
    if (configPath_.empty()) {
        logger_.info("No storage place for a tunnel configuration; the built-in tunnel is used");
        return;
    }
    if (!configFileExists()) {
        tunnelConfigs_ = defaultConfig()["tunnels"];
        logger_.debug("No tunnel configuration at " + configPath_.string() +
                      "; using the default one");
        return;
    }
    try {
        const Json config = readFile();
        if (!config.is_object()) throw ValueError("the file does not hold a JSON object");
        const auto tunnels = config.find("tunnels");
        if (tunnels != config.end() && !tunnels->is_object())
            throw ValueError("'tunnels' is not an object");
        tunnelConfigs_ = tunnels != config.end() ? *tunnels : Json::object();
        for (auto item : tunnelConfigs_.items()) {
            Json& entry = item.value();
            if (textMember(entry, "url_pattern") == EARLIER_BORE_URL_PATTERN) {
                entry["url_pattern"] = BORE_URL_PATTERN;
                logger_.info("Tunnel '" + item.key() +
                             "': matching bore's announcement line only, not its errors");
            }
        }
        logger_.info("Loaded " + std::to_string(tunnelConfigs_.size()) + " tunnel configurations");
    } catch (const std::exception& e) {
        tunnelConfigs_ = Json::object();
        logger_.info("Failed to load tunnel configs: " + std::string(e.what()));
        // The user's own file is at fault, so the user hears of it, once per run.
        static bool told = false;
        if (!told) {
            told = true;
            flushPrintError("Ignoring the tunnel configuration " + configPath_.string() + " (" +
                            e.what() + "); the built-in tunnel is used.");
        }
    }
}

bool TunnelRunnerProvider::configFileExists() const {
    std::error_code ec;
    return !configPath_.empty() && fs::exists(fs::symlink_status(configPath_, ec));
}

void TunnelRunnerProvider::writeDefaultConfigIfMissing() const {
    if (configPath_.empty() || configFileExists()) return;
    try {
        saveConfig(defaultConfig());
        logger_.debug("Created default tunnel config at: " + configPath_.string());
    } catch (const std::exception& e) {
        logger_.debug("Could not create default config file: " + std::string(e.what()));
    }
}

Json TunnelRunnerProvider::readFile() const {
    if (configPath_.empty()) throw OSError("There is no tunnel configuration file");
    // The file names programs to run: only the user's own file counts.
    const auto text = readUserFile(configPath_, {.maxBytes = MAX_CONFIG_BYTES});
    if (!text) throw OSError("Cannot read " + configPath_.string());
    try {
        return Json::parse(*text);
    } catch (const Json::exception& e) {
        throw JsonDecodeError(e.what());
    }
}

Json TunnelRunnerProvider::getSettings() const {
    if (!configFileExists()) return defaultConfig()["settings"];
    try {
        const Json config = readFile();
        const auto settings = config.is_object() ? config.find("settings") : config.end();
        if (settings != config.end() && settings->is_object()) return *settings;
    } catch (const std::exception& e) {
        logger_.debug("Error loading config from " + configPath_.string() + ": " + e.what());
    }
    return Json::object();
}

void TunnelRunnerProvider::saveConfig(const Json& config) const {
    try {
        if (configPath_.empty())
            throw StorageUnavailable("There is no place to keep the tunnel configuration. Set "
                                     "PWG_STORAGE_LOCATION to a directory of your own.");
        if (configPath_.has_parent_path()) fs::create_directories(configPath_.parent_path());
        writeOwnFile(configPath_, toJsonText(config, JsonLayout::INDENTED));
        logger_.debug("Successfully saved config to " + configPath_.string());
    } catch (const std::exception& e) {
        logger_.error("Failed to save config to " + configPath_.string() + ": " + e.what());
        throw;
    }
}

std::optional<fs::path> TunnelRunnerProvider::findProgram(const std::string& binary) const {
    return findProgram_(binary);
}

std::vector<std::string> TunnelRunnerProvider::getAvailableTunnels(bool includeDefault) const {
    std::vector<std::string> available;
    for (const auto& [key, entry] : tunnelConfigs_.items()) {
        if (!entry.is_object()) continue;
        const auto enabled = entry.find("enabled");
        if (enabled == entry.end() || !enabled->is_boolean() || !enabled->get<bool>()) continue;
        const std::string name = textMember(entry, "name").value_or(key);
        const std::string url = textMember(entry, "url").value_or("");
        if (!url.empty()) {
            if (startsWith(url, "http://") || startsWith(url, "https://") ||
                url.find("{port}") != std::string::npos) {
                available.push_back(key);
            } else {
                logger_.debug("Tunnel '" + name + "' disabled: invalid fixed URL '" + url + "'");
            }
            continue;
        }
        const auto binary = textMember(entry, "binary");
        if (binary && !binary->empty() && !findProgram_(*binary)) {
            logger_.debug("Tunnel '" + name + "' disabled: binary '" + *binary +
                          "' not found in PATH");
            continue;
        }
        available.push_back(key);
    }
    if (includeDefault) available.push_back(DEFAULT_TUNNEL);
    return available;
}

std::optional<Json> TunnelRunnerProvider::getTunnelConfig(const std::string& name) const {
    const auto it = tunnelConfigs_.find(name);
    if (it == tunnelConfigs_.end() || !it->is_object()) return std::nullopt;
    return *it;
}

std::optional<std::string> TunnelRunnerProvider::getPreferredTunnel() const {
    const Json settings = getSettings();
    const std::string preferred = textMember(settings, "preferred_tunnel").value_or(DEFAULT_TUNNEL);
    if (preferred == DEFAULT_TUNNEL) return std::nullopt;

    const auto available = getAvailableTunnels();
    const auto isAvailable = [&available](const std::string& name) {
        return std::find(available.begin(), available.end(), name) != available.end();
    };
    if (isAvailable(preferred)) {
        logger_.debug("Using preferred tunnel: " + preferred);
        return preferred;
    }
    const auto order = settings.find("fallback_order");
    if (order != settings.end() && order->is_array()) {
        for (const auto& item : *order) {
            if (!item.is_string()) continue;
            const std::string name = item.get<std::string>();
            if (name == DEFAULT_TUNNEL) return std::nullopt;
            if (isAvailable(name)) {
                logger_.debug("Using fallback tunnel: " + name + " (preferred '" + preferred +
                              "' not available)");
                return name;
            }
        }
    }
    if (!available.empty()) {
        logger_.debug("Using first available tunnel: " + available.front() + " (preferred '" +
                      preferred + "' not available)");
        return available.front();
    }
    logger_.debug("No external tunnels available, falling back to builtin (preferred '" +
                  preferred + "' not available)");
    return std::nullopt;
}

TunnelRunnerClass TunnelRunnerProvider::getTunnelRunnerClass(
    TunnelRunnerClass baseTunnelRunnerClass) {
    writeDefaultConfigIfMissing();
    std::shared_ptr<const TunnelRunnerProvider> self = shared_from_this();
    return [self, base = std::move(baseTunnelRunnerClass)](std::uint64_t fileSize) {
        return std::unique_ptr<TunnelRunner>(
            std::make_unique<ExternalTunnelRunner>(base(fileSize), self));
    };
}

void TunnelRunnerProvider::registerCLIArguments(ArgParser& share) const {
    const auto choices = getAvailableTunnels(true);
    std::string names;
    for (const auto& name : choices) names += (names.empty() ? "" : ", ") + name;
    share.addArgument({"--preferred-tunnel"},
                      {.choices = choices,
                       .dest = "preferredTunnel",
                       .help = "Set preferred tunnel for future runs. Available: " + names});
}

void TunnelRunnerProvider::handlePreferredTunnelSetting(const ParsedArgs& args) const {
    const auto name = args.getOptional<std::string>("preferredTunnel");
    if (!name || name->empty()) return;
    try {
        // A file that exists but cannot be read is the user's, with entries in
        // it; writing over it would lose them.
        Json config = defaultConfig();
        if (configFileExists()) {
            try {
                config = readFile();
                if (!config.is_object()) throw ValueError("the file does not hold a JSON object");
            } catch (const std::exception& e) {
                throw UserError("Cannot store the preferred tunnel: " + configPath_.string() +
                                " cannot be read (" + e.what() + "). Please correct or remove it.");
            }
        }
        if (!config.contains("settings") || !config["settings"].is_object())
            config["settings"] = Json::object();
        config["settings"]["preferred_tunnel"] = *name;
        saveConfig(config);
        logger_.info("Set preferred tunnel to '" + *name + "' in " + configPath_.string());
    } catch (const std::exception& e) {
        logger_.error("Failed to set preferred tunnel: " + std::string(e.what()));
        throw;
    }
}

std::shared_ptr<TunnelRunnerProvider> createTunnelRunnerProvider(
    std::optional<fs::path> configPath) {
    return std::make_shared<TunnelRunnerProvider>(std::move(configPath));
}

void load() {
    static const std::shared_ptr<TunnelRunnerProvider> provider = createTunnelRunnerProvider();
    static const auto registerObserver = PWGEvent::cliArgumentsShareOptionsRegister.makeObserver(
        [](const ShareOptionsRegisterArgs& args) { provider->registerCLIArguments(args.parser); });
    static const auto storeObserver = PWGEvent::cliArgumentsStore.makeObserver(
        [](const ArgumentsStoreArgs& args) { provider->handlePreferredTunnelSetting(args.args); });
    PWGEvent::cliArgumentsShareOptionsRegister.subscribe(registerObserver);
    PWGEvent::cliArgumentsStore.subscribe(storeObserver);
}

}  // namespace pwg::tunnels
