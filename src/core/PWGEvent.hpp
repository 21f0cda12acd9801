#pragma once
// The three extension events through which addons reach into the command
// line. Each carries one typed record, so an observer reads its arguments
// as members: nothing is looked up by name or cast on the way. All three are
// fired without a timing, so before- and after-observers both run.
#include "bases/Kernel/TypedEvent.hpp"
#include "core/ArgParser.hpp"
#include "core/ArgPolicy.hpp"
#include "core/CommandRegistry.hpp"
#include "core/ParsedArgs.hpp"

namespace pwg {

// The top-level parser, after --version and --cli, before the command list:
// observers add commands to the registry (they follow `share`) and options.
struct CommandsRegisterArgs {
    ArgParser& parser;
    CommandRegistry& commandRegistry;
};

// The share command's parser, after its own options.
struct ShareOptionsRegisterArgs {
    ArgParser& parser;
};

// The parsed command line (unless --version was given): observers act on it
// and may set argPolicy.exitCode to end the program with that status.
struct ArgumentsStoreArgs {
    ParsedArgs& args;
    ArgPolicy& argPolicy;
};

struct PWGEvent {
    static TypedEvent<CommandsRegisterArgs> cliArgumentsCommandsRegister;
    static TypedEvent<ShareOptionsRegisterArgs> cliArgumentsShareOptionsRegister;
    static TypedEvent<ArgumentsStoreArgs> cliArgumentsStore;
};

}  // namespace pwg
