#include "addons/Features/AccountCommands.hpp"

#include "addons/Features/FeatureManager.hpp"
#include "addons/Features/ServiceFailure.hpp"
#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Output.hpp"
#include "bases/Settings/SettingsGetter.hpp"
#include "core/ArgParser.hpp"
#include "core/ArgPolicy.hpp"
#include "core/CommandRegistry.hpp"
#include "core/ParsedArgs.hpp"

namespace pwg::features {

namespace {

void addLoginOptions(ArgParser& parser, const std::string& verb, const std::string& defaultMode) {
    parser.addArgument({"--email"},
                       {.help = "Email address for " + verb +
                                " (optional - will prompt if not provided)"});
    parser.addArgument(
        {"--mode"},
        {.defaultValue = defaultMode,
         .choices = {"web", "cli"},
         .help = "Login mode: 'web' for browser-based auth, 'cli' for command-line auth "
                 "(default: " + defaultMode + ")"});
}

bool isAccountCommand(const std::optional<std::string>& command) {
    return command == "login" || command == "register" || command == "logout" ||
           command == "status";
}

bool runCommand(FeatureManager& manager, const std::string& command, const ParsedArgs& args) {
    if (command == "logout") return manager.logout();
    if (command == "status") return manager.getStatus();
    return manager.login(args.getOptional<std::string>("email"),
                         args.getOr<std::string>("mode", "cli"));
}

}  // namespace

void registerAccountCommands(const CommandsRegisterArgs& args) {
    CommandRegistry& registry = args.commandRegistry;
    const std::string defaultMode = SettingsGetter::getInstance().hasGUISupport() ? "web" : "cli";
    registry.add("login", {.help = "Login to Parcelwing account",
                               .setupFunction = [defaultMode](ArgParser& parser) {
                                   addLoginOptions(parser, "login", defaultMode);
                               }});
    registry.add("register", {.help = "Register/Login to Parcelwing account (alias for login)",
                                  .setupFunction = [defaultMode](ArgParser& parser) {
                                      addLoginOptions(parser, "register", defaultMode);
                                  }});
    registry.add("logout", {.help = "Logout and clear credentials", .setupFunction = {}});
    registry.add("status", {.help = "Show authentication status", .setupFunction = {}});
}

void handleAccountCommand(const ArgumentsStoreArgs& args) {
    ArgPolicy& policy = args.argPolicy;
    const auto command = args.args.getOptional<std::string>("command");
    if (!isAccountCommand(command)) return;

    const Logger logger = getLogger("Features");
    auto* manager = dynamic_cast<FeatureManager*>(&SettingsGetter::getInstance().getFeatureManager());
    if (!manager) {
        flushPrint("Account commands are not available: the account features could not start.");
        policy.exitCode = 1;
        return;
    }
    try {
        policy.exitCode = runCommand(*manager, *command, args.args) ? 0 : 1;
    } catch (const UserInterrupt&) {
        throw;
    } catch (const UserError&) {
        throw;  // one line from the top level (an unusable credential file, no storage place)
    } catch (const std::exception& e) {
        if (const auto line = serviceFailureLine(e)) {
            logger.error("Account command " + *command + " failed: " + e.what());
            flushPrint(*line);
        } else {
            sendException(logger, e);
        }
        policy.exitCode = 1;
    }
}

void subscribeAccountCommands() {
    static const auto registerObserver =
        PWGEvent::cliArgumentsCommandsRegister.makeObserver(&registerAccountCommands);
    static const auto storeObserver = PWGEvent::cliArgumentsStore.makeObserver(&handleAccountCommand);
    PWGEvent::cliArgumentsCommandsRegister.subscribe(registerObserver);
    PWGEvent::cliArgumentsStore.subscribe(storeObserver);
}

}  // namespace pwg::features
