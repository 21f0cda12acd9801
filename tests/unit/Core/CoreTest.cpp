/*
 * These tests cover the program's entry layer: port validation, how addon observers extend the
 * command line, how a bare file name is retried as a share, and how the top-level handler turns
 * exceptions into printed text and exit statuses. A test that runs the program first calls
 * test::startProgram with its words and, where needed, addon setup functions. It then subscribes
 * observers to PWGEvent events before calling configureCLIParser, runCLIMain or runMain. Store
 * observers set argPolicy.exitCode so the run ends before a share starts. Captured standard output
 * and error are compared in full.
 */
#include "core/Core.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "core/ArgPolicy.hpp"
#include "core/CommandRegistry.hpp"
#include "core/PWGEvent.hpp"
#include "support/TestEnvironment.hpp"
#include "unit/Core/CoreTestSupport.hpp"

namespace pwg {
namespace {

// Placed in the support address variable so that the report's contact line is predictable.
constexpr const char* SUPPORT = "https://support.example.test/help";

// Builds the full report that the handler prints: the message, the action line, and the fixed
// closing lines with the support address.
std::string errorReport(const std::string& message,
                        const std::string& action = "Please try again or try later.") {
    return "Oops, something went wrong: " + message + "\n" + action +
           "\n\nIf you still get the same problem, please "
           "contact us at " +
           std::string(SUPPORT) + ".\nWe will fix the problem as soon as possible.\n\n";
}

TEST(CoreTest, ValidatePort) {
    struct Case {
        std::string text;
        long long port;       // 0: refused
        std::string message;  // when refused
    };
    // Accepted text follows int() spelling: surrounding blanks, a plus sign, single underscores
    // between digits. "0080" reads as 80 and is refused for its range, while hex, decimals and
    // empty text are not numbers at all. The oversized number keeps every digit in its message.
    const std::vector<Case> cases = {
        {"1024", 1024, ""},
        {"65535", 65535, ""},
        {" 8080\n", 8080, ""},
        {"+2000", 2000, ""},
        {"8_080", 8080, ""},
        {"1023", 0, "Port 1023 is out of valid range (1024-65535)"},
        {"65536", 0, "Port 65536 is out of valid range (1024-65535)"},
        {"80", 0, "Port 80 is out of valid range (1024-65535)"},
        {"-1", 0, "Port -1 is out of valid range (1024-65535)"},
        {"0080", 0, "Port 80 is out of valid range (1024-65535)"},
        {"99999999999999999999999", 0,
         "Port 99999999999999999999999 is out of valid range (1024-65535)"},
        {"abc", 0, "Invalid port number: abc"},
        {"", 0, "Invalid port number: "},
        {"80.0", 0, "Invalid port number: 80.0"},
        {"0x50", 0, "Invalid port number: 0x50"},
    };
    for (const auto& c : cases) {
        if (c.port) {
            EXPECT_EQ(validatePort(c.text), c.port) << c.text;
            continue;
        }
        try {
            validatePort(c.text);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const ArgumentTypeError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(CoreTest, ObserversAddCommandsAndShareOptions) {
    test::startProgram({"--cli"});
    // The commands observer adds a "hello" command with a builder for its options, and adds
    // --debug to the top-level parser itself.
    PWGEvent::cliArgumentsCommandsRegister.subscribe(
        PWGEvent::cliArgumentsCommandsRegister.makeObserver([](const CommandsRegisterArgs& args) {
            args.commandRegistry.add(
                "hello",
                {"Say hello", [](ArgParser& parser) { parser.addArgument({"--name"}, {}); }});
            args.parser.addArgument({"--debug"}, {.action = ArgAction::StoreTrue});
        }));
    // The share-options observer adds its option to the share command's parser.
    PWGEvent::cliArgumentsShareOptionsRegister.subscribe(
        PWGEvent::cliArgumentsShareOptionsRegister.makeObserver(
            [](const ShareOptionsRegisterArgs& args) {
                args.parser.addArgument({"--preferred-tunnel"}, {});
            }));

    ArgParser parser("pwg", CLI_DESCRIPTION);
    // configureCLIParser fires both events. The built-in share and get come before the observer's
    // command.
    configureCLIParser(parser);
    EXPECT_EQ(parser.subparsers()->names(),
              (std::vector<std::string>{"share", "get", "hello"}));

    const ParsedArgs hello = parser.parseArgs({"--debug", "hello", "--name", "bob"});
    EXPECT_EQ(hello.get<std::string>("command"), "hello");
    EXPECT_EQ(hello.get<std::string>("name"), "bob");
    EXPECT_TRUE(hello.get<bool>("debug"));
    // "file" is a share field, so it does not exist for hello.
    EXPECT_FALSE(hello.contains("file"));

    const ParsedArgs share = parser.parseArgs({"share", "f.txt", "--preferred-tunnel", "ngrok"});
    // The option's dest is preferredTunnel. The other share fields keep their defaults, and upload
    // holds no value.
    EXPECT_EQ(share.get<std::string>("preferredTunnel"), "ngrok");
    EXPECT_EQ(share.get<std::string>("authUser"), "pwg");
    EXPECT_EQ(share.get<long long>("maxDownloads"), 0);
    EXPECT_FALSE(share.has("upload"));
}

// runCLIMain's status and what it printed; the capture ends even when it throws.
std::pair<int, std::string> runCaptured(const std::vector<std::string>& args) {
    // A capture must be ended before the next one begins, so on an exception the captured text is
    // read and dropped before the exception is thrown on.
    testing::internal::CaptureStdout();
    try {
        const int status = runCLIMain(args);
        return {status, testing::internal::GetCapturedStdout()};
    } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
    }
}

// Records what reached the store event and ends the run with status 0.
struct StoreProbe {
    // Holds the fields from the latest store event and counts how often the event fired.
    ParsedArgs seen;
    int calls = 0;
    // The lambda captures this, so it writes into this very probe. Setting exitCode to 0 ends the
    // run before any share work, so these runs print nothing.
    TypedEvent<ArgumentsStoreArgs>::Observer observer =
        PWGEvent::cliArgumentsStore.makeObserver([this](const ArgumentsStoreArgs& args) {
            ++calls;
            seen = args.args;
            args.argPolicy.exitCode = 0;
        });
};

TEST(CoreTest, BareFileNameIsRetriedAsShare) {
    test::startProgram({"--cli"});
    StoreProbe probe;
    PWGEvent::cliArgumentsStore.subscribe(probe.observer);
    struct Case {
        std::vector<std::string> args;
        std::string file;
        bool cli;
    };
    // A first word that is not a command is retried as "share" followed by the same words. A
    // leading --cli stays a top-level flag. In "share share" the command is explicit, and the
    // second word is simply the file name.
    const std::vector<Case> cases = {
        {{"report.pdf"}, "report.pdf", false},
        {{"--cli", "report.pdf"}, "report.pdf", true},
        {{"report.pdf", "--port", "8080"}, "report.pdf", false},
        {{"--", "report.pdf"}, "report.pdf", false},
        {{"share", "share"}, "share", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runCaptured(c.args), std::make_pair(0, std::string())) << c.args.front();
        EXPECT_EQ(probe.seen.get<std::string>("command"), "share");
        EXPECT_EQ(probe.seen.get<std::string>("file"), c.file);
        EXPECT_EQ(probe.seen.get<bool>("cli"), c.cli);
    }
    // The last case gave no port, so getOr falls back to 0.
    EXPECT_EQ(probe.seen.getOr<long long>("port", 0), 0);
    // An option after the bare name reaches the share parser on the retry.
    runCLIMain({"report.pdf", "--port", "8080"});
    EXPECT_EQ(probe.seen.get<long long>("port"), 8080);
}

TEST(CoreTest, StorePolicyEndsTheRunBeforeAnyCheck) {
    test::startProgram({"--cli"});
    StoreProbe probe;
    PWGEvent::cliArgumentsStore.subscribe(probe.observer);
    // Without the observer both the upload check and the auth check would fail.
    EXPECT_EQ(runCaptured({"share", "--upload", "--auth-user", "bob", "missing.txt"}),
              std::make_pair(0, std::string()));
    // One event only. --upload without a word takes its constant "6 hours".
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(probe.seen.get<std::string>("upload"), "6 hours");
}

TEST(CoreTest, VersionReportFiresNoStoreEvent) {
    test::startProgram({"--cli"});
    StoreProbe probe;
    PWGEvent::cliArgumentsStore.subscribe(probe.observer);
    // --version prints and returns 0 before any store event. Its first line gives the program's
    // name and version.
    const auto [status, out] = runCaptured({"--version"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.substr(0, out.find('\n')), "Parcelwing v3.6");
    EXPECT_EQ(probe.calls, 0);
}

TEST(CoreTest, AnAddonCommandIsNotRetriedAsShare) {
    test::startProgram({"--cli"});
    PWGEvent::cliArgumentsCommandsRegister.subscribe(
        PWGEvent::cliArgumentsCommandsRegister.makeObserver([](const CommandsRegisterArgs& args) {
            // The command has no builder. Because it is registered, "status" is not retried as a
            // share.
            args.commandRegistry.add("status", {"Show the account", {}});
        }));
    PWGEvent::cliArgumentsStore.subscribe(
        PWGEvent::cliArgumentsStore.makeObserver([](const ArgumentsStoreArgs& args) {
            // The store observer sets status 3 only for that command, so the returned 3 shows the
            // store event was reached through it.
            if (args.args.getOptional<std::string>("command") == "status")
                args.argPolicy.exitCode = 3;
        }));
    EXPECT_EQ(runCLIMain({"status"}), 3);
}

TEST(CoreTest, TopLevelHandlerTurnsErrorsIntoReportsAndStatuses) {
    // The support address goes into the report, and RAISE_EXCEPTION is unset for the duration of
    // the test.
    test::ScopedEnv support("PWG_SUPPORT_URL", SUPPORT);
    test::ScopedEnv raise("RAISE_EXCEPTION", std::nullopt);
    const Logger logger = getLogger("CoreTest");
    using Thrower = std::function<void()>;
    struct Case {
        std::string name;
        Thrower thrower;
        std::string out;
        int status;
        std::string err = {};
    };
    // Makes a std::error_code from a std::errc for the system_error cases.
    const auto code = [](std::errc e) { return std::make_error_code(e); };
    // Each case names what the body throws and what must appear on standard output and standard
    // error, with which status. Connection failures, connection resets and broken pipes all share
    // one report. A host and a cause on a ConnectionError add a "Could not reach" line. Permission
    // failures print nothing at all and give status 1. Help goes to standard output with status 0.
    const std::vector<Case> cases = {
        {"interrupt", [] { throw UserInterrupt(); }, "\nExiting on user request (Ctrl+C)...\n", 0},
        {"connection", [] { throw ConnectionError("tunnel refused"); },
         errorReport("Failed to connect server"), 1},
        // The second line names the host and the cause when the failure knows them.
        {"connection to a host",
         [] { throw ConnectionError("Cannot connect", "tunnel.pwg.test", "Connection refused."); },
         errorReport("Failed to connect server",
                     "Could not reach tunnel.pwg.test: Connection refused. Please try again or "
                     "try later."),
         1},
        {"connection to a host, no cause",
         [] { throw ConnectionError("Cannot connect", "tunnel.pwg.test", ""); },
         errorReport("Failed to connect server",
                     "Could not reach tunnel.pwg.test. Please try again or try later."),
         1},
        // A mistake the user can mend is one line on standard error, no report.
        {"user error", [] { throw UserError("Port 4000 is already in use or not available"); },
         "", 1, "Port 4000 is already in use or not available\n"},
        {"reset", [&] { throw std::system_error(code(std::errc::connection_reset)); },
         errorReport("Failed to connect server"), 1},
        {"broken pipe", [&] { throw std::system_error(code(std::errc::broken_pipe)); },
         errorReport("Failed to connect server"), 1},
        {"json", [] { throw JsonDecodeError("unexpected '<'"); },
         errorReport("Server return error"), 1},
        {"permission", [] { throw PermissionError("denied"); }, "", 1},
        {"filesystem permission",
         [&] {
             // A filesystem permission failure is handled like PermissionError: nothing is printed
             // and the status is 1.
             throw std::filesystem::filesystem_error("open", "/x",
                                                     code(std::errc::permission_denied));
         },
         "", 1},
        {"own error", [] { throw Error("Port 4000 is already in use or not available"); },
         errorReport("Port 4000 is already in use or not available"), 1},
        {"library error", [] { throw std::runtime_error("plain failure"); },
         errorReport("plain failure"), 1},
        {"help", [] { throw HelpRequested("usage: pwg\n"); }, "usage: pwg\n", 0},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Every thrower throws, so 42 is never returned. The status always comes from the handler.
        const int status = runWithTopLevelHandler(logger, [&]() -> int {
            c.thrower();
            return 42;
        });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
    }
    // With no exception, the handler returns the body's own status unchanged.
    EXPECT_EQ(runWithTopLevelHandler(logger, [] { return 7; }), 7);
}

TEST(CoreTest, UsageErrorsGoToStandardErrorWithStatus2) {
    test::startProgram({"--cli"});
    const Logger logger = getLogger("CoreTest");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = runWithTopLevelHandler(logger, [] {
        // Port 80 fails validatePort inside the share parser. That gives a usage error on standard
        // error with the prog name "pwg share", status 2, and nothing on standard output.
        return runCLIMain({"share", "--port", "80", "report.pdf"});
    });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(status, 2);
    EXPECT_EQ(err.substr(0, 17), "usage: pwg share ");
    EXPECT_NE(err.find("\npwg share: error: argument --port: Port 80 is out of valid range "
                       "(1024-65535)\n"),
              std::string::npos);
}

// The window stand-in shares this file with the function it is given.
std::string windowFile;

// Provides a window entry that calls the given share function with only the file field set and
// returns its status. The lambda captures nothing, so the file name comes from windowFile.
void setUpWindowAddon(AddonUnit& unit) {
    unit.provide(GUIAddonInterface{.runGUIMain = [](ShareFunction share) {
        ParsedArgs choices;
        choices.set("file", windowFile);
        return share(choices);
    }});
}

// Provides nothing, so window mode finds no entry to run.
void setUpBrokenWindowAddon(AddonUnit&) {}

TEST(CoreTest, WindowModeRunsTheGUIAddonWithTheShareFunction) {
    test::ScopedEnv support("PWG_SUPPORT_URL", SUPPORT);
    test::ScopedEnv raise("RAISE_EXCEPTION", std::nullopt);
    test::TempDir dir;
    windowFile = (dir / "photo.jpg").string();
    // The file exists, so the share reaches its tunnel step, as the "Establishing tunnel
    // connection" line in the output shows.
    test::writeFile(windowFile, "jpeg");
    // No words and a GUI addon put the program in window mode.
    test::startProgram({}, {{"GUI", &setUpWindowAddon}});
    ASSERT_FALSE(isCLIMode());
    // The share starts its tunnel; point it at a closed loopback port.
    test::ScopedEnv host("PWG_TUNNEL_HOST", "tunnel.pwg.test");
    // This maps the tunnel host's port 443 to loopback port 9. The connection is refused, and the
    // report names both the host and the cause.
    test::ScopedEnv connectTo("PWG_CONNECT_TO", "tunnel.pwg.test:443:127.0.0.1:9");

    testing::internal::CaptureStdout();
    const int status = runWithTopLevelHandler(getLogger("CoreTest"), [] { return runMain({}); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "If a firewall notification appears, please allow the application to connect.\n\n"
              "Establishing tunnel connection...\n\n" +
                  errorReport("Failed to connect server",
                              "Could not reach tunnel.pwg.test: Connection refused. Please try "
                              "again or try later."));
    EXPECT_EQ(status, 1);
}

TEST(CoreTest, WindowModeWithoutTheWindowEntry) {
    test::startProgram({}, {{"GUI", &setUpBrokenWindowAddon}});
    ASSERT_FALSE(isCLIMode());
    testing::internal::CaptureStdout();
    // Without the window entry, runMain prints one line and returns 1.
    EXPECT_EQ(runMain({}), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "GUI support not available. Install required dependencies or use CLI mode.\n");
}

TEST(CoreTest, CliFlagChoosesCommandLineModeEvenWithTheWindow) {
    // --cli wins over the GUI addon.
    test::startProgram({"--cli"}, {{"GUI", &setUpWindowAddon}});
    EXPECT_TRUE(isCLIMode());
    testing::internal::CaptureStdout();
    // With only --cli and no command, runMain prints the usage on standard output and returns 0.
    EXPECT_EQ(runMain({"--cli"}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout().substr(0, 10), "usage: pwg");
}

}  // namespace
}  // namespace pwg
