#include "core/PWGEvent.hpp"

namespace pwg {

// In the core library, so the program and every addon module share them.
TypedEvent<CommandsRegisterArgs> PWGEvent::cliArgumentsCommandsRegister{
    "/cli/arguments/commands/create"};
TypedEvent<ShareOptionsRegisterArgs> PWGEvent::cliArgumentsShareOptionsRegister{
    "/cli/arguments/share/options/create"};
TypedEvent<ArgumentsStoreArgs> PWGEvent::cliArgumentsStore{"/cli/arguments/get"};

}  // namespace pwg
