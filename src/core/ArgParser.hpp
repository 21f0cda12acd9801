#pragma once
// The command-line parser. Its behaviour follows Python's argparse, because
// the program's command line is defined in those terms: commands with a
// destination, options with an optional value and a constant, choice lists,
// converters that report argument errors, unique prefixes of long options,
// "--" ending the options, and a mode in which argument errors are handed
// back to the caller instead of ending the process.
//
// Nothing here ends the process. A parser that must stop the program throws
// ParserExit (help shown, usage error) and the top level writes its output
// and ends with its status.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bases/Kernel/Errors.hpp"
#include "core/ParsedArgs.hpp"

namespace pwg {

class ArgParser;

// What a converter throws when a text is not acceptable; its message is shown
// as is after the option's name ("argument --port: Invalid port number: x").
class ArgumentTypeError : public Error {
  public:
    using Error::Error;
};

// An argument error found by a parser: "argument {name}: {message}", or the
// bare message when it concerns no single argument.
class ArgumentError : public Error {
  public:
    ArgumentError(const ArgParser* parser, std::optional<std::string> argumentName,
                  const std::string& message);
    const ArgParser* parser() const { return parser_; }
    const std::optional<std::string>& argumentName() const { return argumentName_; }
    const std::string& message() const { return message_; }

  private:
    const ArgParser* parser_;
    std::optional<std::string> argumentName_;
    std::string message_;
};

// The parser wants the program to end with `status` after `output` has been
// written to standard output (help) or standard error (usage errors).
// Deliberately outside the Error hierarchy: it is not a failure to report.
class ParserExit : public std::exception {
  public:
    ParserExit(int status, std::string output, bool toStderr)
        : status_(status), output_(std::move(output)), toStderr_(toStderr) {}
    int status() const { return status_; }
    const std::string& output() const { return output_; }
    bool toStderr() const { return toStderr_; }
    const char* what() const noexcept override { return output_.c_str(); }

  private:
    int status_;
    std::string output_;
    bool toStderr_;
};

// -h/--help: the parser's help on standard output, status 0.
class HelpRequested : public ParserExit {
  public:
    explicit HelpRequested(std::string help) : ParserExit(0, std::move(help), false) {}
};

// The usage of the parser concerned and "{prog}: error: {message}" on
// standard error, status 2.
class UsageError : public ParserExit {
  public:
    UsageError(const ArgParser& parser, const std::string& message);
    const std::string& prog() const { return prog_; }
    const std::string& message() const { return message_; }

  private:
    std::string prog_;
    std::string message_;
};

enum class ArgAction {
    Store,       // the value given (converted, checked against the choices)
    StoreConst,  // constValue, takes no value
    StoreTrue,   // true, takes no value; default false
    StoreFalse,  // false, takes no value; default true
    Help,        // shows the help and ends with status 0
};

enum class Nargs {
    One,       // exactly one value
    Optional,  // "?": an option takes the next word unless it looks like an option,
               // and constValue when there is none; a positional may be omitted
    ZeroOrMore,  // "*": every value there is, perhaps none, as a list of texts
};

// Turns a word into a value. A converter throws ArgumentTypeError with its own
// message, or ValueError/TypeError, which become "invalid {name} value: '{word}'".
struct ArgConverter {
    std::string name;
    std::function<ArgValue(const std::string&)> convert;

    // Python-style integers: surrounding blanks, a sign, "_" between digits.
    static ArgConverter integer();
};

struct ArgumentSpec {
    ArgAction action = ArgAction::Store;
    Nargs nargs = Nargs::One;
    ArgValue constValue{};    // for StoreConst, and for Nargs::Optional options given alone
    ArgValue defaultValue{};  // absent (std::monostate) unless set
    std::optional<ArgConverter> type{};
    std::vector<std::string> choices{};  // empty: any value
    bool required = false;               // options only; positionals follow their nargs
    std::string metavar{};               // display name; derived from dest when empty
    std::string dest{};                  // derived from the first long option when empty
    std::string help{};
};

struct SubparsersSpec {
    std::string dest{};  // field that receives the chosen command's name
    std::string help{};
    std::string metavar{};  // shown instead of "{a,b,...}" when set
    bool required = false;
};

class ArgParser {
  public:
    class Subparsers;

    explicit ArgParser(std::string prog, std::string description = {}, bool addHelp = true);
    ~ArgParser();
    ArgParser(const ArgParser&) = delete;
    ArgParser& operator=(const ArgParser&) = delete;

    const std::string& prog() const { return prog_; }
    const std::string& description() const { return description_; }

    // Option names start with "-" ("-p", "--port"); a positional has one name
    // without. ValueError for a name that is taken or settings that cannot work.
    void addArgument(const std::vector<std::string>& names, ArgumentSpec spec = {});

    // The one command list of this parser; ValueError when it exists already.
    Subparsers& addSubparsers(SubparsersSpec spec);
    Subparsers* subparsers() const;

    bool hasOption(const std::string& optionString) const;

    // With exitOnError (the default) an argument error ends as UsageError;
    // without it, ArgumentError reaches the caller. Commands' own parsers
    // always end with UsageError.
    void setExitOnError(bool exitOnError) { exitOnError_ = exitOnError; }
    bool exitOnError() const { return exitOnError_; }

    // Parses the words after the program name. Words that no parser knows end
    // as UsageError "unrecognized arguments: ...".
    ParsedArgs parseArgs(const std::vector<std::string>& args) const;
    // As parseArgs, but unknown words are handed back in `extras`.
    ParsedArgs parseKnownArgs(const std::vector<std::string>& args,
                              std::vector<std::string>& extras) const;

    std::string formatUsage() const;
    std::string formatHelp() const;

    // The arguments in the order added, the command list left out, for tools
    // that describe the command line (the manual page, shell completions).
    struct ArgumentInfo {
        std::vector<std::string> optionStrings;  // empty for a positional
        const ArgumentSpec* spec;
        std::string metavar;  // the value's display name, as the help shows it
        bool takesValue;      // false for flags and -h
    };
    std::vector<ArgumentInfo> arguments() const;

    // Ends the parse with a usage error of this parser.
    [[noreturn]] void error(const std::string& message) const;

    struct Action;

  private:
    friend class Subparsers;
    struct OptionMatch;
    class Parse;

    std::optional<OptionMatch> parseOptional(const std::string& arg) const;
    std::vector<OptionMatch> optionTuples(const std::string& arg) const;
    std::string usageText() const;

    std::string prog_;
    std::string description_;
    bool exitOnError_ = true;
    bool hasNegativeNumberOptionals_ = false;
    std::vector<std::unique_ptr<Action>> actions_;
    std::vector<std::pair<std::string, Action*>> optionStrings_;  // in the order added
    std::unique_ptr<Subparsers> subparsers_;
};

// The commands of a parser, each with a parser of its own.
class ArgParser::Subparsers {
  public:
    // A new command; its parser's prog is "{parent prog} {name}".
    ArgParser& addParser(const std::string& name, const std::string& help = {},
                         const std::string& description = {});
    ArgParser* find(const std::string& name) const;
    std::vector<std::string> names() const;
    // The help text a command was added with (empty for an unknown name).
    std::string help(const std::string& name) const;

  private:
    friend class ArgParser;
    Subparsers(ArgParser& owner, Action& action) : owner_(owner), action_(action) {}
    ArgParser& owner_;
    Action& action_;
};

}  // namespace pwg
