#include "core/Core.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <system_error>

#include "bases/Kernel/Output.hpp"
#include "bases/Kernel/Platform.hpp"
#include "bases/Kernel/Version.hpp"
#include "bases/Settings/SettingsGetter.hpp"
#include "bases/Utils/LanAddress.hpp"
#include "core/ArgPolicy.hpp"
#include "core/CommandRegistry.hpp"
#include "core/Get/GetCommand.hpp"
#include "core/Get/PasswordPrompt.hpp"
#include "core/PWGEvent.hpp"
#include "core/ShareFlow.hpp"
#include "core/detail/PythonText.hpp"

namespace pwg {

namespace {

constexpr const char* SHARE_COMMAND = "share";
constexpr const char* CLI_FLAG = "--cli";
constexpr const char* GUI_FLAG = "--gui";
constexpr const char* PASSWORD_VARIABLE = "PWG_AUTH_PASSWORD";
// Shell completion asks for an option's choices as this machine has them
// (the usable tunnels of --preferred-tunnel), one a line:
// "pwg --cli --list-choices share --preferred-tunnel". Not in the help; it
// parses no share and changes nothing.
constexpr const char* LIST_CHOICES_FLAG = "--list-choices";

int listChoices(const ArgParser& parser, const std::string& command, const std::string& option) {
    const ArgParser* scope = &parser;
    if (command != "-") {
        const auto* commands = parser.subparsers();
        scope = commands ? commands->find(command) : nullptr;
    }
    if (!scope) return 2;
    for (const auto& argument : scope->arguments()) {
        const auto& names = argument.optionStrings;
        if (std::find(names.begin(), names.end(), option) == names.end()) continue;
        for (const auto& choice : argument.spec->choices) flushPrint(choice);
        return 0;
    }
    return 2;
}

void printHelp(const ArgParser& parser) {
    std::string help = parser.formatHelp();
    if (!help.empty() && help.back() == '\n') help.pop_back();
    flushPrint(help);
}

void writeParserExit(const ParserExit& exit) {
    std::string text = exit.output();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (exit.toStderr())
        flushPrintError(text);
    else
        flushPrint(text);
}

UsageError usageErrorFor(const ArgumentError& error, const ArgParser& fallback) {
    return UsageError(error.parser() ? *error.parser() : fallback, error.what());
}

// Single-character edits (insert, delete, replace, or two neighbours
// swapped) that turn one word into the other.
std::size_t editDistance(const std::string& from, const std::string& to) {
    const std::size_t n = from.size(), m = to.size();
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = from[i - 1] == to[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && from[i - 1] == to[j - 2] && from[i - 2] == to[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[n][m];
}

// The command a first word was most likely meant to be: one or two typing
// slips away (one for short words), and no file of that name exists.
struct Slip {
    std::string word;
    std::string command;
};

std::optional<Slip> mistypedCommand(const ArgParser& parser,
                                    const std::vector<std::string>& arguments) {
    const auto word = std::find_if(arguments.begin(), arguments.end(), [](const std::string& a) {
        return !a.empty() && a.front() != '-';
    });
    const auto* commands = parser.subparsers();
    if (word == arguments.end() || !commands || word->size() > 64) return std::nullopt;
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(*word, ec))) return std::nullopt;
    const std::size_t allowed = word->size() <= 4 ? 1 : 2;
    std::optional<std::string> closest;
    std::size_t best = allowed + 1;
    for (const auto& name : commands->names()) {
        const std::size_t distance = editDistance(*word, name);
        if (distance < best) {
            best = distance;
            closest = name;
        }
    }
    if (!closest) return std::nullopt;
    return Slip{*word, *closest};
}

// A first word that is not a command is most likely the file to share
// ("pwg report.pdf"): parse again with "share" in front of it, after a
// leading --cli so that flag stays a top-level option. A word that is no
// file but a slip away from a command ("pwg shrae report.pdf") is named as
// the mistake, rather than whatever the share parser trips on next.
ParsedArgs parseWithShareRetry(const ArgParser& parser, std::vector<std::string> arguments) {
    try {
        return parser.parseArgs(arguments);
    } catch (const ArgumentError& first) {
        if (std::find(arguments.begin(), arguments.end(), SHARE_COMMAND) != arguments.end())
            throw usageErrorFor(first, parser);
        if (const auto slip = mistypedCommand(parser, arguments))
            throw UsageError(parser, "unknown command '" + slip->word + "' (did you mean '" +
                                         slip->command + "'?)");
        auto cli = std::find(arguments.begin(), arguments.end(), CLI_FLAG);
        arguments.insert(cli == arguments.end() ? arguments.begin() : cli + 1, SHARE_COMMAND);
    }
    try {
        return parser.parseArgs(arguments);
    } catch (const ArgumentError& second) {
        throw usageErrorFor(second, parser);
    }
}

bool isConnectionFailure(const std::error_code& code) {
    return code == std::errc::connection_refused || code == std::errc::connection_reset ||
           code == std::errc::connection_aborted || code == std::errc::broken_pipe;
}

bool isPermissionFailure(const std::error_code& code) {
    return code == std::errc::permission_denied || code == std::errc::operation_not_permitted;
}

// The second line of the report says which host could not be reached and
// why, when the failing side knew; the usual advice follows on that line.
std::optional<std::string> connectionFailureDetail(const std::exception& failure) {
    const auto* error = dynamic_cast<const ConnectionError*>(&failure);
    if (!error || error->host().empty()) return std::nullopt;
    std::string cause = error->cause();
    while (!cause.empty() && (cause.back() == '.' || cause.back() == ' ')) cause.pop_back();
    std::string detail = "Could not reach " + error->host();
    if (!cause.empty()) detail += ": " + cause;
    return detail + ". Please try again or try later.";
}

int reportConnectionFailure(const Logger& logger, const std::exception& cause) {
    logger.debug("Connection failure: " + describeException(cause));
    sendException(logger, std::string("Failed to connect server"),
                  connectionFailureDetail(cause));
    return 1;
}

// Failed checks of the command line are the user's to mend: their lines go
// to standard error, and the share ends with status 1.
int refuse(std::initializer_list<std::string> lines) {
    for (const auto& line : lines) flushPrintError(line);
    return 1;
}

// A share request must name the file; saying so is a usage error of the
// command (or of the program, when no command was named at all).
void requireFile(const ParsedArgs& args, const ArgParser& parser) {
    if (args.has("file")) return;
    const auto command = args.getOptional<std::string>("command");
    const ArgParser* concerned = &parser;
    if (command && parser.subparsers()) {
        if (const ArgParser* own = parser.subparsers()->find(*command)) concerned = own;
    }
    throw UsageError(*concerned,
                     "no file was given to share; name the file, for example: pwg share "
                     "report.pdf");
}

// The converter of --auth-password. An empty password protects nothing (the
// server lets everyone in), so asking for one is refused rather than
// announced as protection; an unset shell variable is the usual cause.
ArgValue nonEmptyPassword(const std::string& text) {
    if (text.empty())
        throw ArgumentTypeError(
            "the password is empty, which would leave the link open to everyone; give a "
            "password or leave out --auth-password");
    return text;
}

bool hasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

// Why the window cannot open: what the version report shows, and the cause
// as a sentence for --gui. No display and a missing window package are the
// usual state of a server or a minimal install, not a fault.
struct WindowState {
    std::string shown;
    std::string cause;
};

std::optional<WindowState> windowUnavailable(const AddonsManager& addons) {
    if (addons.isAddonLoaded("GUI")) return std::nullopt;
    if (!hasDisplay())
        return WindowState{"not available (no display)", "there is no display (DISPLAY is not set)"};
    for (const auto& [name, reason] : addons.getFailedAddons()) {
        if (name != "GUI") continue;
        if (reason.starts_with("No module named") ||
            reason.find("window module is missing") != std::string::npos)
            return WindowState{"not installed", "it is not installed"};
        return WindowState{"[FAIL] Failed to load", reason};
    }
    return WindowState{"[FAIL] Failed to load", "it is not enabled"};
}

// The password of a share without it on the command line, where the
// process list and the shell's history would show it: "--auth-password -"
// asks for it, and PASSWORD_VARIABLE gives it when the option is absent.
void resolvePassword(ParsedArgs& args, const ArgParser& parser) {
    if (args.getOptional<std::string>("command") != SHARE_COMMAND) return;
    std::optional<std::string> password;
    if (args.getOptional<std::string>("authPassword") == "-") {
        password = get::askPassword("Password for the link: ").value_or("");
    } else if (!args.has("authPassword")) {
        const char* value = std::getenv(PASSWORD_VARIABLE);
        if (!value) return;
        password = value;
    } else {
        return;
    }
    try {
        args.set("authPassword", nonEmptyPassword(*password));
    } catch (const ArgumentTypeError& e) {
        const ArgParser* share = parser.subparsers()->find(SHARE_COMMAND);
        throw UsageError(*share, std::string("argument --auth-password: ") + e.what());
    }
}

}  // namespace

long long validatePort(const std::string& text) {
    const auto number = detail::parsePythonInt(text);
    if (!number) throw ArgumentTypeError("Invalid port number: " + text);
    const long long port = number->clamped();
    if (!number->fitsLongLong() || port < 1024 || port > 65535)
        throw ArgumentTypeError("Port " + number->text() + " is out of valid range (1024-65535)");
    return port;
}

bool isCLIMode() {
    return SettingsGetter::getInstance().isCLIMode();
}

void printInterruptMessage() {
    flushPrint();
    flushPrint("Exiting on user request (Ctrl+C)...");
}

void configureCLIParser(ArgParser& parser) {
    parser.addArgument({"--version"}, {.action = ArgAction::StoreTrue,
                                       .help = "Show version information and enabled addons"});
    parser.addArgument({"--cli"}, {.action = ArgAction::StoreTrue,
                                   .help = "Run in CLI mode without GUI (optional)"});
    parser.addArgument({GUI_FLAG},
                       {.action = ArgAction::StoreTrue,
                        .help = "Open the window, as pwg with no arguments does on a desktop; "
                                "takes no other arguments"});

    CommandRegistry commandRegistry;
    PWGEvent::cliArgumentsCommandsRegister.trigger(
        {.parser = parser, .commandRegistry = commandRegistry});

    auto& commands = parser.addSubparsers({.dest = "command", .help = "Available commands"});
    ArgParser& share = commands.addParser(SHARE_COMMAND, "Share a file (default command)");
    share.addArgument(
        {"file"},
        {.nargs = Nargs::Optional, .metavar = "File", .help = "Choose a file you want to share"});
    share.addArgument({"moreFiles"},
                      {.nargs = Nargs::ZeroOrMore,
                       .metavar = "File",
                       .help = "More files or folders: a folder, or several of them, are shared "
                               "as one ZIP archive"});
    share.addArgument({"--json"},
                      {.metavar = "JSON_FILE", .help = "Output link and settings to a JSON file"});
    share.addArgument(
        {"--upload"},
        {.nargs = Nargs::Optional,
         .constValue = std::string(DEFAULT_RETENTION),
         .choices = SettingsGetter::getInstance().getFeatureManager().getUploadRetentionTimes(),
         .help = "Upload file to Parcelwing server to share it (Share duration after upload). "
                 "Default: 6 hours"});
    share.addArgument({"--max-downloads"},
                      {.defaultValue = 0LL,
                       .type = ArgConverter::integer(),
                       .help = "Maximum number of downloads before the server automatically shuts "
                               "down (P2P mode only). 0 means unlimited."});
    share.addArgument({"--timeout"},
                      {.defaultValue = 0LL,
                       .type = ArgConverter::integer(),
                       .help = "Timeout in seconds before the server automatically shuts down "
                               "(P2P mode only). 0 means no timeout."});
    share.addArgument(
        {"--port"},
        {.type =
             ArgConverter{"port",
                          [](const std::string& text) -> ArgValue { return validatePort(text); }},
         .metavar = "PORT",
         .help = "Port number for local server (1024-65535, default: auto-detect available "
                 "port)"});
    share.addArgument({"--auth-user"},
                      {.defaultValue = std::string(DEFAULT_AUTH_USER_NAME),
                       .metavar = "USERNAME",
                       .help = "Username for HTTP Basic Authentication (default: 'pwg')"});
    share.addArgument({"--auth-password"},
                      {.type = ArgConverter{"password", &nonEmptyPassword},
                       .metavar = "PASSWORD",
                       .help = "Password for HTTP Basic Authentication (enables auth protection); "
                               "'-' asks for it without showing it, and the environment "
                               "variable PWG_AUTH_PASSWORD gives it without this option"});
    share.addArgument({"--force-relay"},
                      {.action = ArgAction::StoreTrue,
                       .help = "Force relayed P2P mode, disable direct WebRTC connections (can be "
                               "overridden by ?webrtc=on URL parameter)"});
    share.addArgument({"--lan"},
                      {.nargs = Nargs::Optional,
                       .constValue = std::string(),
                       .metavar = "ADDRESS",
                       .help = "Share on the local network only, with no tunnel: listen on this "
                               "address (default: that of the default route's interface)"});
    share.addArgument({"--events"},
                      {.metavar = "EVENTS_FILE",
                       .help = "Write what happens during the share as JSON lines to a file ('-': "
                               "standard output, the messages then go to standard error)"});
    share.addArgument({"--e2e"},
                      {.action = ArgAction::StoreTrue,
                       .help = "Encrypt the file end to end: the link carries the key after \"#\", "
                               "and no server or relay on the way can read the file or its name"});
    share.addArgument({"--qr"},
                      {.action = ArgAction::StoreTrue,
                       .help = "Also show the link as a QR code in the terminal"});
    PWGEvent::cliArgumentsShareOptionsRegister.trigger({.parser = share});
    addGetCommand(commands);

    for (const auto& [name, entry] : commandRegistry.entries()) {
        ArgParser& command = commands.addParser(name, entry.help);
        if (entry.setupFunction) entry.setupFunction(command);
    }
}

void showVersion() {
    flushPrint(std::string("Parcelwing v") + PUBLIC_VERSION);
    flushPrint();
    const auto& addons = SettingsGetter::getInstance().addonsManager();
    const auto enabled = addons.getEnabledAddons();
    if (enabled.empty()) {
        flushPrint("No addons enabled");
    } else {
        flushPrint("Enabled addons:");
        for (const auto& name : enabled) {
            std::string state = addons.isAddonLoaded(name) ? "[OK] Loaded" : "[FAIL] Failed to load";
            if (name == "GUI") {
                if (const auto window = windowUnavailable(addons)) state = window->shown;
            }
            flushPrint("  " + name + ": " + state);
        }
    }
    flushPrint();
    const SystemInfo info = systemInfo();
    flushPrint("Architecture: " + info.system + " " + info.release + " " + info.machine + " - " +
               info.version + " (" + info.processor + ")");
    flushPrint("Support: " + SUPPORT_URL.value());
}

int runCLIMain(const std::vector<std::string>& arguments) {
    ArgParser parser("pwg", CLI_DESCRIPTION);
    // Top-level argument errors come back here so that a file name given
    // without a command can be retried as "share".
    parser.setExitOnError(false);
    configureCLIParser(parser);

    const bool cliFirst = !arguments.empty() && arguments.front() == CLI_FLAG;
    if (arguments.size() == (cliFirst ? 4u : 3u) &&
        arguments[cliFirst ? 1 : 0] == LIST_CHOICES_FLAG)
        return listChoices(parser, arguments[arguments.size() - 2], arguments.back());

    if (arguments.empty() || (arguments.size() == 1 && arguments.front() == CLI_FLAG)) {
        printHelp(parser);
        return 0;
    }

    ParsedArgs args = parseWithShareRetry(parser, arguments);
    if (args.getOr<bool>("version", false)) {
        showVersion();
        return 0;
    }

    if (args.getOptional<std::string>("command") == GET_COMMAND) return runGetCommand(args, parser);

    resolvePassword(args, parser);

    ArgPolicy argPolicy;
    PWGEvent::cliArgumentsStore.trigger({.args = args, .argPolicy = argPolicy});
    if (argPolicy.exitCode) return *argPolicy.exitCode;

    if (args.has("upload") && !SettingsGetter::getInstance().hasUploadSupport()) {
        return refuse({"Error: --upload option requires Upload addon (addons/Upload)",
                       "Install the Upload addon to upload files, or share in P2P mode without "
                       "--upload."});
    }

    if (args.getOptional<std::string>("command") == SHARE_COMMAND &&
        args.getOr<std::string>("authUser", DEFAULT_AUTH_USER_NAME) != DEFAULT_AUTH_USER_NAME &&
        !args.has("authPassword")) {
        return refuse({"Error: --auth-user requires --auth-password",
                       "Use --auth-password to enable authentication (username defaults to "
                       "'pwg' if not specified)"});
    }

    // "--lan report.pdf" hands the file name to --lan, whose address is
    // optional: a word that is no IP address is the file when no other was
    // given (with files after it, the word stays the address it was asked for).
    if (!args.has("file") && args.has("lan")) {
        const auto lan = args.get<std::string>("lan");
        if (!lan.empty() && !isIpAddress(lan)) {
            args.set("file", lan);
            args.set("lan", std::string());
        }
    }
    requireFile(args, parser);
    return processFileSharing(args);
}

int runGUIMain() {
    const auto& addons = SettingsGetter::getInstance().addonsManager();
    const auto* window = addons.getAddonInterface<GUIAddonInterface>("GUI");
    const GUIMainFunction* runWindow = window ? &window->runGUIMain : nullptr;
    if (!runWindow || !*runWindow) {
        flushPrint("GUI support not available. Install required dependencies or use CLI mode.");
        return 1;
    }
    return (*runWindow)(ShareFunction(processFileSharing));
}

int runMain(const std::vector<std::string>& arguments) {
    try {
        if (std::find(arguments.begin(), arguments.end(), GUI_FLAG) != arguments.end()) {
            // The window asks for the file itself: anything else given with
            // --gui would be dropped, so it is refused instead.
            if (arguments.size() != 1) {
                ArgParser parser("pwg", CLI_DESCRIPTION);
                configureCLIParser(parser);
                throw UsageError(parser, "--gui opens the window and takes no other arguments");
            }
            const auto& addons = SettingsGetter::getInstance().addonsManager();
            if (const auto why = windowUnavailable(addons)) {
                flushPrintError("Cannot open the window: " + why->cause +
                                ". Use pwg --cli to share from the command line.");
                return 1;
            }
            return runGUIMain();
        }
        return isCLIMode() ? runCLIMain(arguments) : runGUIMain();
    } catch (const UserInterrupt&) {
        printInterruptMessage();
        return 0;
    }
}

int runMain(int argc, char** argv) {
    return runMain(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
}

int runWithTopLevelHandler(const Logger& logger, const std::function<int()>& body) {
    try {
        return body();
    } catch (const ParserExit& exit) {
        writeParserExit(exit);
        return exit.status();
    } catch (const UserInterrupt&) {
        printInterruptMessage();
        return 0;
    } catch (const UserError& e) {
        logger.debug("Refused: " + describeException(e));
        flushPrintError(e.what());
        return 1;
    } catch (const ConnectionError& e) {
        return reportConnectionFailure(logger, e);
    } catch (const JsonDecodeError&) {
        sendException(logger, std::string("Server return error"));
        return 1;
    } catch (const PermissionError&) {
        return 1;
    } catch (const std::system_error& e) {
        if (isConnectionFailure(e.code())) return reportConnectionFailure(logger, e);
        if (isPermissionFailure(e.code())) return 1;
        sendException(logger, e);
        return 1;
    } catch (const std::exception& e) {
        sendException(logger, e);
        return 1;
    }
}

}  // namespace pwg
