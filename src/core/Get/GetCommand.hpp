#pragma once
// The `get` command on the command line: its options, and the run that
// turns the download's outcome into a message and an exit status.
#include "core/ArgParser.hpp"
#include "core/ParsedArgs.hpp"

namespace pwg {

inline constexpr const char* GET_COMMAND = "get";

// Adds `get` and its options to the program's commands.
void addGetCommand(ArgParser::Subparsers& commands);

// Downloads as the parsed command line says; answers the exit status (see
// GetStatus in core/Get/Downloader.hpp). Usage errors end as UsageError.
int runGetCommand(const ParsedArgs& args, const ArgParser& parser);

// Whether the words after the program name ask for `get`, which always
// runs on the command line, never in the window.
bool isGetCommand(const std::vector<std::string>& arguments);

}  // namespace pwg
