#pragma once
// The program's entry: chooses between the command line and the window,
// builds and checks the command line, prints the version report, and turns
// every error that reaches the top into a message and an exit status.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bases/Kernel/Logger.hpp"
#include "core/ArgParser.hpp"
#include "core/ParsedArgs.hpp"

namespace pwg {

// Performs one share from a parsed request and answers its exit status.
using ShareFunction = std::function<int(const ParsedArgs&)>;
// Runs the window, which calls the share function with the choices it
// collected, and answers the exit status.
using GUIMainFunction = std::function<int(ShareFunction)>;

// What the GUI addon hands the program. VERSION changes with the struct.
struct GUIAddonInterface {
    static constexpr std::uint32_t VERSION = 1;
    GUIMainFunction runGUIMain;
};

inline constexpr const char* CLI_DESCRIPTION = "A software that make you share file easier";

// Command-line mode or window mode, then that mode's run. A Ctrl+C inside
// either prints the interrupt message and answers 0. `arguments` are the
// words after the program name.
int runMain(const std::vector<std::string>& arguments);
int runMain(int argc, char** argv);

int runCLIMain(const std::vector<std::string>& arguments);
int runGUIMain();

// Adds the top-level options, the commands and the share options; the
// extension events let addons add commands and share options on the way.
void configureCLIParser(ArgParser& parser);

void showVersion();
bool isCLIMode();

// The converter of --port: a whole number from 1024 to 65535.
long long validatePort(const std::string& text);

// An empty line and "Exiting on user request (Ctrl+C)...".
void printInterruptMessage();

// Runs `body` under the top-level error handler: help and usage errors end
// with their output and status, Ctrl+C with the interrupt message and 0,
// every other error with its report and 1.
int runWithTopLevelHandler(const Logger& logger, const std::function<int()>& body);

}  // namespace pwg
