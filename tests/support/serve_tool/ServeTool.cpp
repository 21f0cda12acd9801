// Test-only driver of the download server: serves one file on a loopback
// port the system picks, prints "PORT <n>" once it listens, and runs until a
// limit, the time-out, a handler or Ctrl+C ends it (status 0), or a handler
// marked the share failed (status 1).
//
//   pwg-serve-tool --file PATH --uid UID --base-dir DIR [--max-downloads N]
//                  [--timeout S] [--auth-user U] [--auth-password P] [--no-webrtc]
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "bases/Content/FileContent.hpp"
#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Interrupt.hpp"
#include "bases/Kernel/Output.hpp"
#include "bases/Progress/SharePrinter.hpp"
#include "bases/Server/Server.hpp"
#include "bases/Settings/SettingsGetter.hpp"

int main(int argc, char** argv) {
    std::filesystem::path file;
    std::filesystem::path baseDir;
    std::string uid = "abcd1234";
    int maxDownloads = 0;
    int timeout = 0;
    std::optional<std::string> authUser;
    std::optional<std::string> authPassword;
    bool enableWebRTC = true;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--no-webrtc") {
            enableWebRTC = false;
            continue;
        }
        if (i + 1 >= argc) {
            std::cerr << "missing value for " << option << "\n";
            return 2;
        }
        const std::string value = argv[++i];
        if (option == "--file")
            file = value;
        else if (option == "--base-dir")
            baseDir = value;
        else if (option == "--uid")
            uid = value;
        else if (option == "--max-downloads")
            maxDownloads = std::stoi(value);
        else if (option == "--timeout")
            timeout = std::stoi(value);
        else if (option == "--auth-user")
            authUser = value;
        else if (option == "--auth-password")
            authPassword = value;
        else {
            std::cerr << "unknown option " << option << "\n";
            return 2;
        }
    }
    if (file.empty() || baseDir.empty()) {
        std::cerr << "--file and --base-dir are required\n";
        return 2;
    }
    pwg::interrupt::installHandler();
    pwg::SettingsGetter::instance(pwg::ExecutionMode::DEVELOPMENT, baseDir);
    try {
        auto server = pwg::createServer({.content = pwg::FileContent::open(file),
                                         .uid = uid,
                                         .domain = "tunnel.test",
                                         .maxDownloads = maxDownloads,
                                         .timeout = timeout,
                                         .authUser = authUser,
                                         .authPassword = authPassword,
                                         .enableWebRTC = enableWebRTC,
                                         .staticFolder = baseDir / "static",
                                         .pageSwitches = pwg::PageSwitches::fromEnvironment()});
        // The sharer's lines, as the command line prints them.
        server->transfers().setObserver(std::make_shared<pwg::SharePrinter>(
            pwg::SharePrinterOptions{.useBars = true, .commandLine = true}));
        pwg::flushPrint("PORT " + std::to_string(server->port()));
        server->start();
        pwg::flushPrint("STOPPED downloads=" + std::to_string(server->downloadCount()));
    } catch (const pwg::UserInterrupt&) {
        pwg::flushPrint("INTERRUPTED");
    } catch (const pwg::Error& e) {
        pwg::flushPrint(std::string("FAILED ") + e.what());
        return 1;
    }
    return 0;
}
