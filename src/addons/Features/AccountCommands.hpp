#pragma once
// The account commands of the command line: login, register (the same as
// login), logout and status. The addon's load() subscribes both handlers to
// the extension events.
#include "core/PWGEvent.hpp"

namespace pwg::features {

// Subscriber of cliArgumentsCommandsRegister: adds the four commands. The
// default of --mode is decided here: "web" when the window addon loaded,
// otherwise "cli".
void registerAccountCommands(const CommandsRegisterArgs& args);

// Subscriber of cliArgumentsStore: runs an account command and sets
// argPolicy's exit code (0 done, 1 failed); any other command is left alone.
void handleAccountCommand(const ArgumentsStoreArgs& args);

// Subscribes both (the addon's load entry).
void subscribeAccountCommands();

}  // namespace pwg::features
