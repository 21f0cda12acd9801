/*
 * Registers the `get` subcommand's options and runs it. runGetCommand builds GetOptions from the
 * parsed arguments, then rejects a malformed link, or a stream output combined with -c or -x, as
 * usage errors before any download starts. The options then go to a Downloader, and each exception
 * type run() can throw is turned into one GetStatus value and a message on the error channel. Only
 * an interrupt or an unexpected failure asks the Downloader whether a partial file is kept, so
 * that the user is told to rerun with -c.
 */
#include "core/Get/GetCommand.hpp"

#include <cstdio>

#include "bases/Content/Aes128Gcm.hpp"
#include "bases/Kernel/Output.hpp"
#include "bases/Utils/FormatSize.hpp"
#include "core/Get/DownloadOutput.hpp"
#include "core/Get/Downloader.hpp"
#include "core/Get/ShareLink.hpp"

namespace pwg {

namespace {

using get::Downloader;

constexpr const char* DESCRIPTION =
    "Download a share from its link, resumably, and check it: a plain link against the "
    "SHA-256 the share gives, an end-to-end encrypted link (ending in #key) by opening every "
    "record and checking the digest sealed in it. A protected link's password is asked for at "
    "the terminal (or read from standard input when that is no terminal), never taken from the "
    "command line. Exit status: 0 saved and verified (or saved, when the share gives no "
    "digest: the message says so); 1 failed (network, server, disk: run again with -c to "
    "continue); 2 usage error; 3 integrity check failed (nothing is kept); 4 password missing "
    "or refused; 5 the share has ended or reached its download limit; 130 interrupted (Ctrl+C: "
    "-c continues).";

// Converter for -x: the text is parsed by the integer converter, then counts outside
// 1..MAX_CONNECTIONS are rejected. For example "0" or "17" throws ArgumentTypeError naming the
// range and the text, while "4" passes through unchanged as its long long value.
ArgValue connectionCount(const std::string& text) {
    const ArgValue value = ArgConverter::integer().convert(text);
    const long long count = std::get<long long>(value);
    if (count < 1 || count > Downloader::MAX_CONNECTIONS)
        throw ArgumentTypeError("choose from 1 to " + std::to_string(Downloader::MAX_CONNECTIONS) +
                                ": " + text);
    return value;
}

// Prints one success line, "Wrote" for a stream and "Saved" for a file, then which check applied.
// Encryption takes precedence over the plain digest check, and when neither applies the computed
// SHA-256 is still shown.
void reportSaved(const get::GetResult& result) {
    std::string line = result.streamed
                           ? "Wrote " + formatSize(result.size) + " to " + result.savedAs
                           : "Saved " + result.savedAs + " (" + formatSize(result.size) + ")";
    if (result.encrypted)
        line += ", decrypted, SHA-256 verified";
    else if (result.verified)
        line += ", SHA-256 verified";
    else
        line += "; not verified: the share gives no SHA-256 (" + result.sha256 + ")";
    flushPrint(line);
}

// Returns status unchanged, so each handler can end with `return fail(...)`. The -c hint is
// printed only when a partial file is kept.
int fail(int status, const std::string& message, bool resumable) {
    flushPrintError(message);
    if (resumable) flushPrintError("Run the same command with -c to continue the download.");
    return status;
}

}  // namespace

void addGetCommand(ArgParser::Subparsers& commands) {
    ArgParser& get = commands.addParser(GET_COMMAND, "Download a share from its link", DESCRIPTION);
    get.addArgument({"link"}, {.metavar = "LINK",
                               .help = "The share's link, in quotes (an end-to-end encrypted "
                                       "share's link ends with #key)"});
    get.addArgument({"-o", "--output"},
                    {.metavar = "FILE",
                     .help = "Save as FILE ('-': standard output); default: the shared file's "
                             "name, in the current folder"});
    get.addArgument({"-c", "--continue"},
                    {.action = ArgAction::StoreTrue,
                     .dest = "resume",
                     .help = "Continue an interrupted download of the same link"});
    get.addArgument({"-x", "--connections"},
                    {.defaultValue = 1LL,
                     .type = ArgConverter{"connections", &connectionCount},
                     .metavar = "N",
                     .help = "Fetch N byte ranges at once (1-16; default 1)"});
    get.addArgument({"-u", "--user"},
                    {.metavar = "USER",
                     .help = "User name of a protected link (default: pwg); the password is "
                             "asked for"});
}

// Skips "--cli" words and judges only the first other word. So `pwg --cli get` and `pwg get`
// match, `pwg x get` does not, and an empty list answers false.
bool isGetCommand(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        if (argument == "--cli") continue;
        return argument == GET_COMMAND;
    }
    return false;
}

int runGetCommand(const ParsedArgs& args, const ArgParser& parser) {
    get::GetOptions options{
        .link = args.get<std::string>("link"),
        .output = args.getOptional<std::string>("output"),
        .resume = args.getOr<bool>("resume", false),
        .connections = static_cast<int>(args.getOr<long long>("connections", 1)),
        .user = args.getOptional<std::string>("user"),
    };
    // Dereferenced unchecked, so addGetCommand must already have registered `get` under this
    // parser. Usage errors name this subparser so that they show the command's own usage.
    const ArgParser& own = *parser.subparsers()->find(GET_COMMAND);
    try {
        // The parsed link is discarded: this only validates it. The ValueError becomes a
        // UsageError thrown out of this function rather than a returned status.
        get::ShareLink::parse(options.link);
    } catch (const ValueError& e) {
        throw UsageError(own, e.what());
    }
    // A stream is written in order from start to end, so it can be neither resumed nor split into
    // parallel ranges. What counts as a stream is decided by isStreamOutput.
    if (options.output && get::isStreamOutput(*options.output) &&
        (options.resume || options.connections > 1))
        throw UsageError(own, *options.output + " takes the download in one stream: no -c, no -x");
    // Done before the Downloader is created so that no message written during the download lands
    // among the file's bytes.
    if (options.output == std::string("-")) {
        // Standard output carries the file; every message goes to standard error.
        setHumanOutput(stderr);
    }
    Downloader downloader(std::move(options));
    // Catch clauses are tried in order, so each specific error type must come before UserError and
    // std::exception. A base-type clause placed earlier would capture its derived types under the
    // wrong status.
    try {
        reportSaved(downloader.run());
        return get::GET_OK;
    } catch (const get::LinkProblem& e) {
        return fail(get::GET_USAGE, e.what(), false);
    } catch (const IntegrityError& e) {
        return fail(get::GET_INTEGRITY, std::string("Integrity check failed: ") + e.what(), false);
    } catch (const get::AccessRefused& e) {
        return fail(get::GET_REFUSED, e.what(), false);
    } catch (const get::ShareGone& e) {
        return fail(get::GET_GONE, e.what(), false);
    } catch (const UserInterrupt&) {
        // The leading newline starts the message on a fresh line after whatever the terminal
        // showed when Ctrl+C came.
        return fail(get::GET_INTERRUPTED, "\nInterrupted.", downloader.resumable());
    } catch (const UserError& e) {
        // UserError messages are printed as they are, without prefix and without the -c hint.
        return fail(get::GET_FAILED, e.what(), false);
    } catch (const std::exception& e) {
        // Any other failure gets the "Download failed:" prefix, plus the -c hint when a partial
        // file is kept.
        return fail(get::GET_FAILED, std::string("Download failed: ") + e.what(),
                    downloader.resumable());
    }
}

}  // namespace pwg
