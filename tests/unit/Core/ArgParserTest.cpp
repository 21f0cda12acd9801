/*
 * These tests cover a command-line parser modelled on Python's argparse: what each word becomes in
 * the parsed fields, how errors come back, and the usage and help text. Parsers are built with
 * addArgument and addSubparsers, and parseArgs turns a word list into ParsedArgs, whose fields
 * show renders as one line. With setExitOnError(false) an argument error is thrown as
 * ArgumentError. A parser left at its default, and any unrecognized word, raises UsageError
 * instead, which carries the formatted usage, the message and status 2. Help arrives as
 * HelpRequested, and COLUMNS fixes the width at which usage and help wrap.
 */
#include "core/ArgParser.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/TestEnvironment.hpp"

namespace pwg {
namespace {

// Renders one value the way Python prints it: text in single quotes, integers and flags as
// literals, lists in brackets. Any other alternative of the variant prints as None, which is how
// an absent value shows.
std::string show(const ArgValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return "'" + *text + "'";
    if (const auto* number = std::get_if<long long>(&value)) return std::to_string(*number);
    if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
    if (const auto* texts = std::get_if<std::vector<std::string>>(&value)) {
        std::string out;
        for (const auto& text : *texts) out += (out.empty() ? "'" : ", '") + text + "'";
        return "[" + out + "]";
    }
    return "None";
}

// Writes every field as dest=value followed by a space, in the order fields() yields them; the
// expected lines below follow the order the arguments were added. That is why each expected line
// ends with a space.
std::string show(const ParsedArgs& args) {
    std::string out;
    for (const auto& [dest, value] : args.fields()) out += dest + "=" + show(value) + " ";
    return out;
}

// A parser with every kind of argument the program's command line uses.
void addSampleArguments(ArgParser& parser) {
    // An optional positional holds None when no word is left for it.
    parser.addArgument({"item"}, {.nargs = Nargs::Optional, .metavar = "ITEM"});
    parser.addArgument({"--name"}, {});
    parser.addArgument({"--nickname"}, {});
    // The field takes the long name in camelCase, so --max-count appears as maxCount. Its default
    // 0 shows whenever the option is absent.
    parser.addArgument({"--max-count"}, {.defaultValue = 0LL, .type = ArgConverter::integer()});
    // With a short and a long name, the field uses the long one (flag), while messages name both
    // as -f/--flag.
    parser.addArgument({"-f", "--flag"}, {.action = ArgAction::StoreTrue});
    // Given alone, --level stores constValue "mid". Given with a word, that word must be one of
    // the three choices.
    parser.addArgument({"--level"}, {.nargs = Nargs::Optional,
                                     .constValue = std::string("mid"),
                                     .choices = {"low", "mid", "high"}});
}

// Parses with errors handed back; answers the fields, or "error: " and the
// message of the argument or usage error.
std::string outcome(const std::vector<std::string>& args) {
    ArgParser parser("prog");
    // Error-exit is switched off so argument errors surface as exceptions that outcome can turn
    // into text.
    parser.setExitOnError(false);
    addSampleArguments(parser);
    // Bad values surface as ArgumentError. Unrecognized words still surface as UsageError even
    // with exit-on-error off, which is why outcome needs two catches.
    try {
        return show(parser.parseArgs(args));
    } catch (const ArgumentError& e) {
        return std::string("error: ") + e.what();
    } catch (const UsageError& e) {
        return "usage error: " + e.message();
    }
}

TEST(ArgParserTest, ParsesLikeArgparse) {
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    // Each case pairs the words with the fields or the error they must produce. The
    // negative-number cases show that "-3" is read as a value, because no option of that shape
    // exists. "1__0" is refused because underscores may only stand singly between digits. Quoting
    // follows Python's repr, so text holding an apostrophe is shown in double quotes.
    const std::vector<Case> cases = {
        {{}, "item=None name=None nickname=None maxCount=0 flag=false level=None "},
        {{"x", "-f"}, "item='x' name=None nickname=None maxCount=0 flag=true level=None "},
        {{"--max-count", "3", "x"},
         "item='x' name=None nickname=None maxCount=3 flag=false level=None "},
        // negative numbers are values, not options
        {{"--max-count", "-3"},
         "item=None name=None nickname=None maxCount=-3 flag=false level=None "},
        {{"--max-count=-4"},
         "item=None name=None nickname=None maxCount=-4 flag=false level=None "},
        // int() spelling: blanks, sign, underscores between digits
        {{"--max-count", " +1_000 "},
         "item=None name=None nickname=None maxCount=1000 flag=false level=None "},
        // unique prefix of a long option
        {{"--max", "5"}, "item=None name=None nickname=None maxCount=5 flag=false level=None "},
        // an optional value falls back to the constant when none follows
        {{"--level"}, "item=None name=None nickname=None maxCount=0 flag=false level='mid' "},
        {{"x", "--level"}, "item='x' name=None nickname=None maxCount=0 flag=false level='mid' "},
        {{"--level", "-f"}, "item=None name=None nickname=None maxCount=0 flag=true level='mid' "},
        {{"--level", "high", "x"},
         "item='x' name=None nickname=None maxCount=0 flag=false level='high' "},
        // "--" ends the options
        {{"--", "-f"}, "item='-f' name=None nickname=None maxCount=0 flag=false level=None "},
        {{"--name", "a b"}, "item=None name='a b' nickname=None maxCount=0 flag=false level=None "},
        {{"--name=--x"}, "item=None name='--x' nickname=None maxCount=0 flag=false level=None "},
        {{"--level", "x"},
         "error: argument --level: invalid choice: 'x' (choose from 'low', 'mid', 'high')"},
        {{"--level", "it's"},
         "error: argument --level: invalid choice: \"it's\" (choose from 'low', 'mid', 'high')"},
        {{"--max-count", "x"}, "error: argument --max-count: invalid int value: 'x'"},
        {{"--max-count", "1__0"}, "error: argument --max-count: invalid int value: '1__0'"},
        {{"--max-count", "1.5"}, "error: argument --max-count: invalid int value: '1.5'"},
        {{"--name"}, "error: argument --name: expected one argument"},
        {{"--name", "--flag"}, "error: argument --name: expected one argument"},
        {{"--flag=1"}, "error: argument -f/--flag: ignored explicit argument '1'"},
        {{"--n", "x"}, "error: ambiguous option: --n could match --name, --nickname"},
        {{"a", "b"}, "usage error: unrecognized arguments: b"},
        {{"--unknown", "a", "--other"}, "usage error: unrecognized arguments: --unknown --other"},
    };
    // Wrapping each word in brackets keeps empty words and words with blanks visible in a failure
    // message.
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& arg : c.args) joined += "[" + arg + "]";
        EXPECT_EQ(outcome(c.args), c.expected) << "command line: " << joined;
    }
}

// Positionals share the words as a greedy pattern would: each takes as many
// as it can while the ones after it still get theirs.
TEST(ArgParserTest, PositionalsShareTheWordsGreedily) {
    ArgParser parser("prog");
    parser.setExitOnError(false);
    // "first" is optional and "second" is required, so a single word goes to second and first
    // stays None.
    parser.addArgument({"first"}, {.nargs = Nargs::Optional});
    parser.addArgument({"second"}, {});
    parser.addArgument({"--flag"}, {.action = ArgAction::StoreTrue});
    // The same parser is reused across cases, yet each parse starts from defaults, as the flag
    // going back to false shows.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"x"}, "first=None second='x' flag=false "},
        {{"x", "y"}, "first='x' second='y' flag=false "},
        {{"x", "y", "--flag"}, "first='x' second='y' flag=true "},
        // the words before an option are shared out on their own
        {{"x", "--flag"}, "first=None second='x' flag=true "},
        {{"--", "x", "y"}, "first='x' second='y' flag=false "},
        {{"x", "--", "y"}, "first='x' second='y' flag=false "},
    };
    for (const auto& [args, expected] : cases) EXPECT_EQ(show(parser.parseArgs(args)), expected);
}

// A "*" positional after a "?" one takes every word the first leaves, and
// none at all.
TEST(ArgParserTest, AListPositionalTakesWhatIsLeft) {
    ArgParser parser("prog");
    parser.setExitOnError(false);
    parser.addArgument({"file"}, {.nargs = Nargs::Optional});
    // The metavar "file" makes the list print as [file ...] in the usage line, even though its
    // field is named more.
    parser.addArgument({"more"}, {.nargs = Nargs::ZeroOrMore, .metavar = "file"});
    parser.addArgument({"--flag"}, {.action = ArgAction::StoreTrue});
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "file=None more=[] flag=false "},
        {{"a"}, "file='a' more=[] flag=false "},
        {{"a", "b", "c"}, "file='a' more=['b', 'c'] flag=false "},
        {{"a", "b", "--flag"}, "file='a' more=['b'] flag=true "},
        {{"--", "-a", "b"}, "file='-a' more=['b'] flag=false "},
    };
    for (const auto& [args, expected] : cases) EXPECT_EQ(show(parser.parseArgs(args)), expected);
    // The automatic -h comes first, then the options, then the positionals in the order they were
    // added.
    EXPECT_EQ(parser.formatUsage(), "usage: prog [-h] [--flag] [file] [file ...]\n");
}

// Twenty digits exceed long long, so the value saturates at the type's maximum or minimum instead
// of wrapping around.
TEST(ArgParserTest, LargeIntegersAreClampedNotWrapped) {
    ArgParser parser("prog");
    parser.addArgument({"--n"}, {.type = ArgConverter::integer()});
    EXPECT_EQ(parser.parseArgs({"--n", "99999999999999999999"}).get<long long>("n"),
              std::numeric_limits<long long>::max());
    EXPECT_EQ(parser.parseArgs({"--n", "-99999999999999999999"}).get<long long>("n"),
              std::numeric_limits<long long>::min());
}

TEST(ArgParserTest, ConverterMessagesNameTheOption) {
    ArgParser parser("prog");
    // The converter's own text after ArgumentTypeError is placed behind "argument --size: ", so
    // messages name the option without the converter knowing it.
    parser.addArgument({"--size"},
                       {.type = ArgConverter{"size", [](const std::string& text) {
                                                 if (text != "big")
                                                     throw ArgumentTypeError("too small");
                                                 return ArgValue(std::string("BIG"));
                                             }}});
    EXPECT_EQ(parser.parseArgs({"--size", "big"}).get<std::string>("size"), "BIG");
    // With error-exit left on, the failure arrives as UsageError holding the whole output: the
    // usage line, then "prog: error: " and the message, with status 2, meant for standard error.
    try {
        parser.parseArgs({"--size", "tiny"});
        FAIL() << "expected a usage error";
    } catch (const UsageError& e) {
        EXPECT_EQ(e.status(), 2);
        EXPECT_TRUE(e.toStderr());
        EXPECT_EQ(e.output(),
                  "usage: prog [-h] [--size SIZE]\nprog: error: argument --size: too small\n");
    }
}

// The fixture builds a top-level parser with one option and a command group holding run and stop.
class CommandsTest : public ::testing::Test {
  protected:
    CommandsTest() : top("tool", "A tool") {
        // Only the top parser has error-exit switched off; the command parsers keep theirs, which
        // is why errors inside a command arrive as UsageError.
        top.setExitOnError(false);
        top.addArgument({"--verbose"}, {.action = ArgAction::StoreTrue});
        // The dest "command" receives the chosen command's name. The help text labels the group in
        // the help output.
        auto& commands = top.addSubparsers({.dest = "command", .help = "Available commands"});
        ArgParser& run = commands.addParser("run", "Run it");
        run.addArgument({"target"}, {.nargs = Nargs::Optional});
        run.addArgument({"--port"}, {.type = ArgConverter::integer()});
        commands.addParser("stop", "Stop it");
    }
    ArgParser top;
};

TEST_F(CommandsTest, CommandFieldsExistOnlyForTheChosenCommand) {
    // --verbose before the command belongs to the top parser. The words after "run" go to run's
    // own parser.
    const ParsedArgs run = top.parseArgs({"--verbose", "run", "t", "--port", "7"});
    EXPECT_EQ(run.get<std::string>("command"), "run");
    EXPECT_EQ(run.get<std::string>("target"), "t");
    EXPECT_EQ(run.get<long long>("port"), 7);
    EXPECT_TRUE(run.get<bool>("verbose"));

    // Fields of run's arguments do not exist at all when stop is chosen.
    const ParsedArgs stop = top.parseArgs({"stop"});
    EXPECT_FALSE(stop.contains("target"));
    EXPECT_FALSE(stop.contains("port"));

    // With no command, the command field exists (contains) but holds no value (has is false).
    const ParsedArgs none = top.parseArgs({"--verbose"});
    EXPECT_TRUE(none.contains("command"));
    EXPECT_FALSE(none.has("command"));
}

TEST_F(CommandsTest, TopLevelErrorsComeBackButCommandErrorsEndTheParse) {
    // "file.txt" is taken as the command word and refused by the top parser, so the error reports
    // that parser.
    try {
        top.parseArgs({"file.txt", "--port", "7"});
        FAIL() << "expected an argument error";
    } catch (const ArgumentError& e) {
        EXPECT_EQ(e.parser(), &top);
        EXPECT_EQ(std::string(e.what()),
                  "argument command: invalid choice: 'file.txt' (choose from 'run', 'stop')");
    }
    try {
        // The failure comes from inside run, so the usage error carries the combined name "tool
        // run".
        top.parseArgs({"run", "--port", "x"});
        FAIL() << "expected a usage error";
    } catch (const UsageError& e) {
        EXPECT_EQ(e.prog(), "tool run");
        EXPECT_EQ(e.message(), "argument --port: invalid int value: 'x'");
    }
    // Words that neither parser knows are reported by the top-level parser.
    try {
        // Words that the command parser leaves over are reported by the top parser, under its own
        // name.
        top.parseArgs({"run", "--bogus"});
        FAIL() << "expected a usage error";
    } catch (const UsageError& e) {
        EXPECT_EQ(e.prog(), "tool");
        EXPECT_EQ(e.message(), "unrecognized arguments: --bogus");
    }
}

TEST_F(CommandsTest, HelpOfEachParser) {
    // A fixed width of 80 columns makes the help layout below exact for this test.
    test::ScopedEnv columns("COLUMNS", "80");
    try {
        // Help is thrown with status 0 and is meant for standard output. The command group lists
        // each command's help text beneath its own line.
        top.parseArgs({"--help"});
        FAIL() << "expected help";
    } catch (const HelpRequested& e) {
        EXPECT_EQ(e.status(), 0);
        EXPECT_FALSE(e.toStderr());
        EXPECT_EQ(e.output(),
                  "usage: tool [-h] [--verbose] {run,stop} ...\n"
                  "\n"
                  "A tool\n"
                  "\n"
                  "positional arguments:\n"
                  "  {run,stop}  Available commands\n"
                  "    run       Run it\n"
                  "    stop      Stop it\n"
                  "\n"
                  "options:\n"
                  "  -h, --help  show this help message and exit\n"
                  "  --verbose\n");
    }
    try {
        // A -h after "run" belongs to run's parser, so the usage shows run's own options.
        top.parseArgs({"run", "-h"});
        FAIL() << "expected help";
    } catch (const HelpRequested& e) {
        EXPECT_EQ(e.output().substr(0, e.output().find('\n')),
                  "usage: tool run [-h] [--port PORT] [target]");
    }
}

TEST(ArgParserTest, LongUsageWrapsUnderTheProgramName) {
    test::ScopedEnv columns("COLUMNS", "50");
    ArgParser parser("prog sub");
    for (const char* name : {"--alpha", "--bravo", "--charlie", "--delta", "--echo"})
        parser.addArgument({name}, {});
    parser.addArgument({"file"}, {.nargs = Nargs::Optional});
    // Continuation lines are indented by the 16 characters of "usage: prog sub ". The positional
    // starts a line of its own after the options.
    std::istringstream usage(parser.formatUsage());
    std::string line;
    std::getline(usage, line);
    EXPECT_EQ(line, "usage: prog sub [-h] [--alpha ALPHA]");
    std::vector<std::string> rest;
    while (std::getline(usage, line)) rest.push_back(line);
    EXPECT_EQ(rest, (std::vector<std::string>{
                        "                [--bravo BRAVO]",
                        "                [--charlie CHARLIE]",
                        "                [--delta DELTA] [--echo ECHO]",
                        "                [file]",
                    }));
}

TEST(ArgParserTest, RefusesArgumentsThatCannotWork) {
    ArgParser parser("prog");
    parser.addArgument({"--port"}, {});
    // The parser refuses a repeated option, -h (already taken by the automatic help), an argument
    // with no names, and a positional with two names.
    EXPECT_THROW(parser.addArgument({"--port"}, {}), ValueError);
    EXPECT_THROW(parser.addArgument({"-h"}, {}), ValueError);
    EXPECT_THROW(parser.addArgument({}, {}), ValueError);
    EXPECT_THROW(parser.addArgument({"file", "other"}, {}), ValueError);
    parser.addSubparsers({.dest = "command"});
    // A second command group is refused.
    EXPECT_THROW(parser.addSubparsers({.dest = "again"}), ValueError);
}

}  // namespace
}  // namespace pwg
