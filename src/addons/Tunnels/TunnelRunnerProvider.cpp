#include "addons/Tunnels/TunnelRunnerProvider.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "addons/Tunnels/ExternalTunnelRunner.hpp"
#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/EventService.hpp"
#include "bases/Kernel/Output.hpp"
#include "bases/Kernel/StorageLocator.hpp"
#include "bases/Settings/SettingsGetter.hpp"
#include "bases/Utils/JsonWriter.hpp"
#include "core/ArgParser.hpp"
#include "core/ParsedArgs.hpp"

namespace fs = std::filesystem;

namespace pwg::tunnels {

namespace {

// The public bore server the "bore" entry publishes through.
constexpr const char* PUBLIC_BORE_HOST = "bore.pub";

std::optional<std::string> textMember(const Json& object, const char* name) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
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
    auto& locator = StorageLocator::getInstance();
    // An explicit storage location is the only place looked at, as for every other
    // stored file: a configuration left in the home folder must not leak into it.
    std::vector<fs::path> places;
    if (auto override = locator.environmentOverride())
        places = {*override};
    else
        places = {locator.homeDir(), locator.platformDir()};
    std::error_code ec;
    for (const auto& place : places)
        if (fs::is_regular_file(place / TUNNELS_FILE_NAME, ec)) return place / TUNNELS_FILE_NAME;
    return std::nullopt;
}

fs::path defaultTunnelConfigPath() {
    auto& locator = StorageLocator::getInstance();
    if (auto override = locator.environmentOverride()) return *override / TUNNELS_FILE_NAME;
    return locator.homeDir() / TUNNELS_FILE_NAME;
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
                                   R"(bore\.pub:\d+)");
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
    } else {
        configPath_ = defaultTunnelConfigPath();
    }
    const fs::path ignored = StorageLocator::getInstance().currentDir() / TUNNELS_FILE_NAME;
    std::error_code ec;
    if (!configPath && ignored != configPath_ && fs::exists(ignored, ec))
        logger_.info("Not using " + ignored.string() +
                     ": the tunnel configuration is read from the storage directory only (" +
                     configPath_.string() + ")");
    load();
}

void TunnelRunnerProvider::load() {
    std::error_code ec;
    if (!fs::exists(configPath_, ec)) {
        try {
            saveConfig(defaultConfig());
            logger_.debug("Created default tunnel config at: " + configPath_.string());
        } catch (const std::exception& e) {
            logger_.debug("Could not create default config file: " + std::string(e.what()));
            return;
        }
    }
    try {
        const Json config = readFile();
        if (!config.is_object()) throw ValueError("the file does not hold a JSON object");
        const auto tunnels = config.find("tunnels");
        if (tunnels != config.end() && !tunnels->is_object())
            throw ValueError("'tunnels' is not an object");
        tunnelConfigs_ = tunnels != config.end() ? *tunnels : Json::object();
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

Json TunnelRunnerProvider::readFile() const {
    std::ifstream in(configPath_, std::ios::binary);
    if (!in) throw OSError("Cannot read " + configPath_.string());
    std::ostringstream text;
    text << in.rdbuf();
    try {
        return Json::parse(text.str());
    } catch (const Json::exception& e) {
        throw JsonDecodeError(e.what());
    }
}

Json TunnelRunnerProvider::getSettings() const {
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
        if (configPath_.has_parent_path()) fs::create_directories(configPath_.parent_path());
        std::ofstream out(configPath_, std::ios::binary | std::ios::trunc);
        if (!out) throw OSError("Cannot write " + configPath_.string());
        out << toJsonText(config, JsonLayout::INDENTED);
        out.close();
        if (!out) throw OSError("Cannot write " + configPath_.string());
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
        Json config = Json::object();
        std::error_code ec;
        if (fs::exists(configPath_, ec)) {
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
    static const Observer registerObserver = makeObserver([](const EventArgs& args) {
        if (const auto* parser = args.getIf<ArgParser*>("parser"); parser && *parser)
            provider->registerCLIArguments(**parser);
    });
    static const Observer storeObserver = makeObserver([](const EventArgs& args) {
        if (const auto* parsed = args.getIf<ParsedArgs*>("args"); parsed && *parsed)
            provider->handlePreferredTunnelSetting(**parsed);
    });
    PWGEvent::cliArgumentsShareOptionsRegister.subscribe(registerObserver);
    PWGEvent::cliArgumentsStore.subscribe(storeObserver);
}

}  // namespace pwg::tunnels
