/*
 * Implements an argparse-style parser. addArgument and addSubparsers turn specifications into
 * Action records kept in order, and each option name is also kept in optionStrings_ with a pointer
 * to its Action. parseKnownArgs first fills a ParsedArgs with every default and then runs a Parse.
 * Parse classifies each word as an option ('O') or a value ('A'). It then alternates between
 * handing value runs to the remaining positionals, fitted by PatternMatcher against their nargs
 * patterns, and consuming options with their values. Commands run their own parser on the rest of
 * the words and merge the fields they return. An ArgumentError becomes this parser's UsageError
 * unless exitOnError is off.
 */
#include "core/ArgParser.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <string_view>

#include "core/detail/ArgParserParts.hpp"
#include "core/detail/PythonText.hpp"

namespace pwg {

using detail::ANY;
using detail::join;
using detail::NargsKind;
using detail::PatternAtom;
using detail::startsWith;
using detail::valueText;

namespace {

// "max-downloads" -> "maxDownloads": destinations are lowerCamel fields.
std::string camelCaseDest(const std::string& optionString) {
    // Strips the leading dashes, so "--max-downloads" becomes "max-downloads" and then
    // "maxDownloads".
    std::string name = optionString.substr(optionString.find_first_not_of('-'));
    std::string dest;
    bool upperNext = false;
    for (char c : name) {
        if (c == '-' || c == '_') {
            // A separator uppercases the next letter only once some letter is already kept, so a
            // leading "_" is dropped without capitalising: "--_x" gives "x".
            upperNext = !dest.empty();
            continue;
        }
        dest += upperNext ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upperNext = false;
    }
    return dest;
}

// "-5", "-.5", "-1.25": words that are values even though they start with "-".
bool looksLikeNegativeNumber(const std::string& text) {
    // Traced cases: "-5" is true through the digit check; "-.5" is true because an empty part
    // before the dot is allowed; "-1." is false because the part after the dot must hold digits;
    // "-a" and "-" are false.
    if (text.size() < 2 || text[0] != '-') return false;
    const std::string rest = text.substr(1);
    const auto isDigits = [](const std::string& s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        });
    };
    if (isDigits(rest)) return true;
    const auto dot = rest.find('.');
    if (dot == std::string::npos) return false;
    const std::string before = rest.substr(0, dot);
    return (before.empty() || isDigits(before)) && isDigits(rest.substr(dot + 1));
}

// Used in choice errors: text is shown quoted Python-style, and any other value is shown through
// valueText without quotes.
std::string valueRepr(const ArgValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return detail::pythonRepr(*text);
    return valueText(value);
}

// Matches groups of atoms against the start of `kinds` the way a greedy,
// backtracking pattern would (each run as long as the rest still matches),
// and answers the length each group took, or nothing. Failed (atom,
// position) pairs are remembered, and the search recurses once per atom,
// never once per word, so the length of the command line costs neither
// stack nor exponential time.
class PatternMatcher {
  public:
    // Flattens the groups into one atom list, and groupOf_ remembers which group each atom came
    // from, so match can add the atom lengths back per group.
    PatternMatcher(std::string_view kinds, const std::vector<std::vector<PatternAtom>>& groups)
        : kinds_(kinds) {
        for (std::size_t g = 0; g < groups.size(); ++g)
            for (const auto& atom : groups[g]) {
                atoms_.push_back(atom);
                groupOf_.push_back(g);
            }
        groupCount_ = groups.size();
    }

    // The failure memo has kinds_.size() + 1 columns because an atom may start at the very end of
    // the kinds. match only has to fit a prefix; words left over are not an error.
    std::optional<std::vector<std::size_t>> match() {
        taken_.assign(atoms_.size(), 0);
        failed_.assign(atoms_.size() * (kinds_.size() + 1), false);
        if (!matchFrom(0, 0)) return std::nullopt;
        std::vector<std::size_t> lengths(groupCount_, 0);
        // After a success, taken_ holds the lengths along the winning path, because every atom on
        // that path was assigned last on the way to the final true.
        for (std::size_t i = 0; i < atoms_.size(); ++i) lengths[groupOf_[i]] += taken_[i];
        return lengths;
    }

  private:
    bool matchFrom(std::size_t atom, std::size_t position) {
        // Running out of atoms is success whatever kinds remain, which is what lets a caller match
        // only the front of the words.
        if (atom == atoms_.size()) return true;
        const std::size_t memo = atom * (kinds_.size() + 1) + position;
        // Whether atom N can match from position P does not depend on how earlier atoms got there,
        // so a pair that failed once can fail at once later.
        if (failed_[memo]) return false;
        const PatternAtom& step = atoms_[atom];
        std::size_t available = 0;
        // available is the longest run, capped at step.max, of kinds listed in step.kinds.
        while (available < step.max && position + available < kinds_.size() &&
               step.kinds.find(kinds_[position + available]) != std::string_view::npos)
            ++available;
        // The loop tries lengths from available down to step.min, longest first. With available 3
        // and min 1 it tries 3, 2 and then 1. When available is below min, the loop body never
        // runs and the pair fails.
        for (std::size_t length = available + 1; length-- > step.min;) {
            taken_[atom] = length;
            if (matchFrom(atom + 1, position + length)) return true;
        }
        failed_[memo] = true;
        return false;
    }

    // Only a view: the caller's text must outlive match(), which holds for pattern_ and for string
    // literals.
    std::string_view kinds_;
    std::vector<PatternAtom> atoms_;
    std::vector<std::size_t> groupOf_;
    std::size_t groupCount_ = 0;
    std::vector<std::size_t> taken_;
    std::vector<bool> failed_;
};

}  // namespace

// With a name the text reads "argument --port: message"; with std::nullopt it is the bare message.
ArgumentError::ArgumentError(const ArgParser* parser, std::optional<std::string> argumentName,
                             const std::string& message)
    : Error(argumentName ? "argument " + *argumentName + ": " + message : message),
      parser_(parser),
      argumentName_(std::move(argumentName)),
      message_(message) {}

// Status 2 and output to standard error, made of this parser's usage followed by "prog: error:
// message".
UsageError::UsageError(const ArgParser& parser, const std::string& message)
    : ParserExit(2, parser.formatUsage() + parser.prog() + ": error: " + message + "\n", true),
      prog_(parser.prog()),
      message_(message) {}

ArgConverter ArgConverter::integer() {
    return {"int", [](const std::string& text) -> ArgValue {
                const auto number = detail::parsePythonInt(text);
                // This ValueError is turned by getValue into "invalid int value: 'x'".
                if (!number) throw ValueError("invalid literal for int(): " + text);
                return number->clamped();
            }};
}

ArgParser::ArgParser(std::string prog, std::string description, bool addHelp)
    : prog_(std::move(prog)), description_(std::move(description)) {
    // Added first, so -h/--help leads actions_, optionStrings_ and the help listing.
    if (addHelp) {
        addArgument({"-h", "--help"},
                    {.action = ArgAction::Help, .help = "show this help message and exit"});
    }
}

ArgParser::~ArgParser() = default;

void ArgParser::addArgument(const std::vector<std::string>& names, ArgumentSpec spec) {
    if (names.empty() || names.front().empty())
        throw ValueError("An argument needs at least one name");
    auto action = std::make_unique<Action>();
    // Only the first character of the first name decides between positional and option.
    const bool positional = names.front()[0] != '-';
    if (positional) {
        if (names.size() != 1)
            throw ValueError("invalid option string '" + names[1] +
                             "': a positional argument has one name");
        if (spec.action != ArgAction::Store)
            throw ValueError("positional argument '" + names.front() + "' must store a value");
        // A positional's dest is its name taken verbatim, without camelCasing.
        if (spec.dest.empty()) spec.dest = names.front();
        // Any required flag in the spec is overwritten here: a positional is required only when it
        // takes exactly one value, while "?" and "*" positionals may be left out.
        spec.required = spec.nargs == Nargs::One;
    } else {
        for (const auto& name : names) {
            // Each option name needs at least two characters and a leading "-", and "--" itself is
            // refused because it ends the options.
            if (name.size() < 2 || name[0] != '-' || name == "--")
                throw ValueError("invalid option string '" + name +
                                 "': must start with a character '-'");
            if (hasOption(name)) throw ValueError("conflicting option string: " + name);
        }
        // Help is skipped because it stores nothing. Otherwise the first long name is preferred,
        // so {"-p", "--port"} gives dest "port", and {"-p"} alone gives "p".
        if (spec.dest.empty() && spec.action != ArgAction::Help) {
            auto longName = std::find_if(names.begin(), names.end(),
                                         [](const std::string& n) { return startsWith(n, "--"); });
            spec.dest = camelCaseDest(longName != names.end() ? *longName : names.front());
        }
        // A positional keeps an empty optionStrings list, which arguments() reports as a
        // positional.
        action->optionStrings = names;
    }

    switch (spec.action) {
        case ArgAction::Store:
            action->nargs = spec.nargs == Nargs::Optional     ? NargsKind::Optional
                            : spec.nargs == Nargs::ZeroOrMore ? NargsKind::ZeroOrMore
                                                              : NargsKind::One;
            break;
        case ArgAction::StoreTrue:
            action->nargs = NargsKind::Zero;
            // Flags get a default only when none was given, so an explicit default survives.
            if (std::holds_alternative<std::monostate>(spec.defaultValue))
                spec.defaultValue = false;
            break;
        case ArgAction::StoreFalse:
            action->nargs = NargsKind::Zero;
            if (std::holds_alternative<std::monostate>(spec.defaultValue)) spec.defaultValue = true;
            break;
        case ArgAction::StoreConst:
            action->nargs = NargsKind::Zero;
            break;
        case ArgAction::Help:
            action->nargs = NargsKind::Zero;
            // With no dest, parseKnownArgs creates no field for help, and checkRequired converts
            // nothing for it.
            spec.dest.clear();
            break;
    }
    action->spec = std::move(spec);

    // The pointer is taken before the move. A unique_ptr keeps the Action at the same address, so
    // the raw pointers in optionStrings_ stay valid as actions_ grows.
    Action* added = action.get();
    actions_.push_back(std::move(action));
    for (const auto& name : added->optionStrings) {
        optionStrings_.emplace_back(name, added);
        // Once any option looks like a negative number, words such as "-5" are no longer read as
        // values by parseOptional.
        if (looksLikeNegativeNumber(name)) hasNegativeNumberOptionals_ = true;
    }
}

ArgParser::Subparsers& ArgParser::addSubparsers(SubparsersSpec spec) {
    if (subparsers_) throw ValueError("cannot have multiple subparser arguments");
    auto action = std::make_unique<Action>();
    action->isSubparsers = true;
    action->nargs = NargsKind::Parser;
    action->spec.dest = std::move(spec.dest);
    action->spec.help = std::move(spec.help);
    action->spec.metavar = std::move(spec.metavar);
    action->spec.required = spec.required;
    // The Subparsers constructor is private and ArgParser is its friend, so std::make_unique could
    // not call it; new is used directly.
    subparsers_.reset(new Subparsers(*this, *action));
    // The command list goes into actions_ like a positional, so it is filled in the order it was
    // added relative to the other positionals.
    actions_.push_back(std::move(action));
    return *subparsers_;
}

ArgParser::Subparsers* ArgParser::subparsers() const {
    return subparsers_.get();
}

bool ArgParser::hasOption(const std::string& optionString) const {
    return std::any_of(optionStrings_.begin(), optionStrings_.end(),
                       [&](const auto& entry) { return entry.first == optionString; });
}

ArgParser& ArgParser::Subparsers::addParser(const std::string& name, const std::string& help,
                                            const std::string& description) {
    if (find(name)) throw ValueError("conflicting subparser: " + name);
    // The child parser gets help by default and a prog such as "tool run". commandHelp grows in
    // step with parsers, and help() relies on both sharing the same index.
    action_.parsers.emplace_back(
        name, std::make_unique<ArgParser>(owner_.prog() + " " + name, description));
    action_.commandHelp.push_back(help);
    return *action_.parsers.back().second;
}

ArgParser* ArgParser::Subparsers::find(const std::string& name) const {
    for (const auto& [command, parser] : action_.parsers)
        if (command == name) return parser.get();
    return nullptr;
}

std::vector<std::string> ArgParser::Subparsers::names() const {
    return action_.choices();
}

std::string ArgParser::Subparsers::help(const std::string& name) const {
    for (std::size_t i = 0; i < action_.parsers.size(); ++i)
        if (action_.parsers[i].first == name) return action_.commandHelp[i];
    return {};
}

std::vector<ArgParser::ArgumentInfo> ArgParser::arguments() const {
    std::vector<ArgumentInfo> infos;
    for (const auto& action : actions_) {
        // The command list is left out; the other actions are reported in the order added.
        if (action->isSubparsers) continue;
        infos.push_back(
            {action->optionStrings, &action->spec,
             action->spec.metavar.empty() ? action->defaultMetavar() : action->spec.metavar,
             action->nargs != NargsKind::Zero});
    }
    return infos;
}

void ArgParser::error(const std::string& message) const {
    // Always throws, which is what allows the [[noreturn]] in the declaration.
    throw UsageError(*this, message);
}

// How one word is read: an option of this parser (exactly, as "--opt=value",
// or as a unique prefix), an unknown option, or a value (nothing).
std::optional<ArgParser::OptionMatch> ArgParser::parseOptional(const std::string& arg) const {
    // An empty word, or one without a leading "-", is always a value.
    if (arg.empty() || arg[0] != '-') return std::nullopt;
    // An exact name wins before any "=" split or prefix search, so "--port" never counts as a
    // prefix of "--portal".
    for (const auto& [name, action] : optionStrings_)
        if (name == arg) return OptionMatch{action, arg, std::nullopt};
    // A lone "-" is a value.
    if (arg.size() == 1) return std::nullopt;
    // "--port=80" whose text before "=" is an exact name gives that option with explicit value
    // "80".
    if (const auto equals = arg.find('='); equals != std::string::npos) {
        const std::string name = arg.substr(0, equals);
        for (const auto& [option, action] : optionStrings_)
            if (option == name) return OptionMatch{action, name, arg.substr(equals + 1)};
    }
    const auto matches = optionTuples(arg);
    // With options --port and --prog, "--pr" matches both and raises "ambiguous option" during
    // classify, before any value is stored.
    if (matches.size() > 1) {
        std::vector<std::string> names;
        for (const auto& match : matches) names.push_back(match.optionString);
        throw ArgumentError(this, std::nullopt,
                            "ambiguous option: " + arg + " could match " + join(names, ", "));
    }
    if (matches.size() == 1) return matches.front();
    if (looksLikeNegativeNumber(arg) && !hasNegativeNumberOptionals_) return std::nullopt;
    // A word containing a space is treated as a value even though it starts with "-".
    if (arg.find(' ') != std::string::npos) return std::nullopt;
    // An unknown option keeps a null action. It still counts as 'O', and consumeOptional later
    // sends it to the extras.
    return OptionMatch{nullptr, arg, std::nullopt};
}

std::vector<ArgParser::OptionMatch> ArgParser::optionTuples(const std::string& arg) const {
    std::vector<OptionMatch> result;
    if (startsWith(arg, "--")) {
        std::string prefix = arg;
        std::optional<std::string> explicitArg;
        // For long options, the part after "=" is carried along as the explicit value of every
        // option that the prefix matches.
        if (const auto equals = arg.find('='); equals != std::string::npos) {
            prefix = arg.substr(0, equals);
            explicitArg = arg.substr(equals + 1);
        }
        for (const auto& [option, action] : optionStrings_)
            if (startsWith(option, prefix)) result.push_back({action, option, explicitArg});
    } else {
        // Short form: "-p8080" matches an option named exactly "-p" with explicit value "8080". It
        // also matches any option that starts with the whole word, with no explicit value.
        const std::string shortPrefix = arg.substr(0, 2);
        const std::string shortExplicit = arg.substr(2);
        for (const auto& [option, action] : optionStrings_) {
            if (option == shortPrefix)
                result.push_back({action, option, shortExplicit});
            else if (startsWith(option, arg))
                result.push_back({action, option, std::nullopt});
        }
    }
    return result;
}

// One run of the parser over a list of words.
class ArgParser::Parse {
  public:
    Parse(const ArgParser& parser, const std::vector<std::string>& args, ParsedArgs& ns,
          std::vector<std::string>& extras, std::vector<std::string>& unrecognized)
        : parser_(parser), args_(args), ns_(ns), extras_(extras), unrecognized_(unrecognized) {}

    void run() {
        // classify runs first because every later step reads pattern_ and optionAt_. Positionals
        // are queued in the order they were added.
        classify();
        for (const auto& action : parser_.actions_)
            if (!action->isOptional()) positionals_.push_back(action.get());

        std::vector<std::size_t> optionIndices;
        for (std::size_t i = 0; i < optionAt_.size(); ++i)
            if (optionAt_[i]) optionIndices.push_back(i);

        std::size_t start = 0;
        // The loop runs while an option word remains at or after start. The last value run is
        // handled after the loop.
        while (!optionIndices.empty() && start <= optionIndices.back()) {
            const std::size_t nextOption =
                *std::lower_bound(optionIndices.begin(), optionIndices.end(), start);
            // Value words before the next option are offered to the positionals first. When none
            // of them are taken, control falls through to the extras step.
            if (start != nextOption) {
                const std::size_t end = consumePositionals(start);
                if (end > start) {
                    start = end;
                    continue;
                }
            }
            // Words no positional could take go to the extras, and the option at nextOption is
            // then consumed.
            if (!optionAt_[start]) {
                extras_.insert(extras_.end(), args_.begin() + static_cast<long>(start),
                               args_.begin() + static_cast<long>(nextOption));
                start = nextOption;
            }
            start = consumeOptional(start);
        }
        // The remaining value words go to the positionals that are still waiting. Whatever they
        // cannot use becomes extras.
        const std::size_t stop = consumePositionals(start);
        extras_.insert(extras_.end(), args_.begin() + static_cast<long>(stop), args_.end());
        checkRequired();
    }

  private:
    void classify() {
        optionAt_.resize(args_.size());
        for (std::size_t i = 0; i < args_.size(); ++i) {
            // After "--", pattern_ gets '-' for the "--" itself and 'A' for each following word,
            // and their optionAt_ entries stay empty. This keeps pattern_ as long as args_: ["-v",
            // "x", "--", "-y"] gives "OA-A".
            if (args_[i] == "--") {
                pattern_ += '-';
                pattern_.append(args_.size() - i - 1, 'A');
                break;
            }
            optionAt_[i] = parser_.parseOptional(args_[i]);
            pattern_ += optionAt_[i] ? 'O' : 'A';
        }
    }

    std::size_t consumePositionals(std::size_t start) {
        if (positionals_.empty()) return start;
        // The view runs to the end of the words, options included. Each nargs pattern decides
        // which kinds it accepts, and the matcher only needs to fit a prefix.
        const std::string_view selected = std::string_view(pattern_).substr(start);
        std::vector<std::size_t> counts;
        // All waiting positionals are tried first, then one fewer from the end each round. With
        // two one-value positionals and pattern "A", two fail, and one takes {1} while the second
        // waits for later words.
        for (std::size_t n = positionals_.size(); n > 0 && counts.empty(); --n) {
            std::vector<std::vector<PatternAtom>> groups;
            for (std::size_t k = 0; k < n; ++k) groups.push_back(positionals_[k]->nargsPattern());
            if (auto lengths = PatternMatcher(selected, groups).match())
                counts = std::move(*lengths);
        }
        for (std::size_t k = 0; k < counts.size(); ++k) {
            std::vector<std::string> strings(args_.begin() + static_cast<long>(start),
                                             args_.begin() + static_cast<long>(start + counts[k]));
            start += counts[k];
            // A count of 0 still runs the action with no words, so an omitted "?" positional gets
            // its default and is marked seen.
            takeAction(*positionals_[k], std::move(strings));
        }
        // Positionals that were filled leave the queue, so the next call starts with the first one
        // still waiting.
        positionals_.erase(positionals_.begin(),
                           positionals_.begin() + static_cast<long>(counts.size()));
        return start;
    }

    std::size_t matchArgument(const Action& action, std::string_view kinds) const {
        // With kinds "A" this tells whether the action accepts a single explicit value: 1 for a
        // one-value option and 0 for a flag.
        const auto lengths = PatternMatcher(kinds, {action.nargsPattern()}).match();
        if (!lengths) {
            const std::string message = action.nargs == NargsKind::Optional
                                            ? "expected at most one argument"
                                            : "expected one argument";
            throw ArgumentError(&parser_, action.displayName(), message);
        }
        return lengths->front();
    }

    std::size_t consumeOptional(std::size_t start) {
        OptionMatch option = *optionAt_[start];
        std::vector<std::pair<const Action*, std::vector<std::string>>> taken;
        std::size_t stop = start + 1;
        while (true) {
            // An unknown option takes just its own word, which goes to the extras.
            if (!option.action) {
                extras_.push_back(args_[start]);
                return start + 1;
            }
            if (option.explicitArg) {
                const std::size_t count = matchArgument(*option.action, "A");
                const std::string& value = *option.explicitArg;
                // Only short flags can be combined; "--verbose=yes" on a flag fails below with
                // "ignored explicit argument".
                if (count == 0 && option.optionString[1] != '-' && !value.empty()) {
                    // "-abc": a flag followed by more single-letter options.
                    taken.push_back({option.action, {}});
                    // With flags -v and -q and an option -x, "-vqx" stores -v, then tries "-q"
                    // with "x", then "-x" with no explicit value, which reads its value from the
                    // following words.
                    const std::string next = std::string("-") + value[0];
                    const Action* nextAction = nullptr;
                    for (const auto& [name, candidate] : parser_.optionStrings_)
                        if (name == next) nextAction = candidate;
                    if (!nextAction)
                        throw ArgumentError(
                            &parser_, option.action->displayName(),
                            "ignored explicit argument " + detail::pythonRepr(value));
                    option.action = nextAction;
                    option.optionString = next;
                    option.explicitArg = value.size() > 1
                                             ? std::optional<std::string>(value.substr(1))
                                             : std::nullopt;
                    continue;
                }
                // An explicit value satisfies a one-value option by itself; no following word is
                // consumed.
                if (count == 1) {
                    stop = start + 1;
                    taken.push_back({option.action, {value}});
                    break;
                }
                throw ArgumentError(&parser_, option.action->displayName(),
                                    "ignored explicit argument " + detail::pythonRepr(value));
            }
            const std::size_t valueStart = start + 1;
            const std::size_t count =
                matchArgument(*option.action, std::string_view(pattern_).substr(valueStart));
            stop = valueStart + count;
            taken.push_back({option.action,
                             std::vector<std::string>(args_.begin() + static_cast<long>(valueStart),
                                                      args_.begin() + static_cast<long>(stop))});
            break;
        }
        // The actions run only after the whole chain has been resolved, so an error in "-vqz"
        // leaves even -v unstored.
        for (auto& [action, strings] : taken) takeAction(*action, std::move(strings));
        return stop;
    }

    void takeAction(const Action& action, std::vector<std::string> strings) {
        // Recorded even when the stored value equals the default; checkRequired uses seen_ to
        // decide what is missing.
        seen_.insert(&action);
        if (action.isSubparsers) {
            runCommand(action, strings);
            return;
        }
        // Flags and constants ignore this result: for zero-word actions it is an empty value.
        const ArgValue value = getValues(action, std::move(strings));
        switch (action.spec.action) {
            case ArgAction::Store:
                ns_.set(action.spec.dest, value);
                break;
            case ArgAction::StoreConst:
                ns_.set(action.spec.dest, action.spec.constValue);
                break;
            case ArgAction::StoreTrue:
                ns_.set(action.spec.dest, true);
                break;
            case ArgAction::StoreFalse:
                ns_.set(action.spec.dest, false);
                break;
            case ArgAction::Help:
                // The help shown is that of the parser running this Parse, so "tool run -h" shows
                // the command's own help.
                throw HelpRequested(parser_.formatHelp());
        }
    }

    void runCommand(const Action& action, const std::vector<std::string>& strings) {
        const std::string& name = strings.front();
        // A name outside the list fails here as "invalid choice", which is what lets find below
        // return a parser.
        checkValue(action, name);
        if (!action.spec.dest.empty()) ns_.set(action.spec.dest, name);
        const ArgParser* command = parser_.subparsers_->find(name);
        std::vector<std::string> commandExtras;
        // The command parses every word after its name on its own. Its fields are copied over the
        // parent's, so it wins when both share a dest.
        const ParsedArgs commandArgs = command->parseKnownArgs(
            std::vector<std::string>(strings.begin() + 1, strings.end()), commandExtras);
        for (const auto& [dest, value] : commandArgs.fields()) ns_.set(dest, value);
        // Unknown words from the command are kept apart and added after the parent's own extras
        // once the run ends.
        unrecognized_.insert(unrecognized_.end(), commandExtras.begin(), commandExtras.end());
    }

    ArgValue getValues(const Action& action, std::vector<std::string> strings) const {
        // Only the first "--" among the taken words is removed.
        if (auto dashes = std::find(strings.begin(), strings.end(), "--"); dashes != strings.end())
            strings.erase(dashes);
        if (action.nargs == NargsKind::Zero) return {};
        if (action.nargs == NargsKind::ZeroOrMore) {
            std::vector<std::string> values;
            for (const auto& text : strings) {
                const ArgValue value = getValue(action, text);
                checkValue(action, value);
                // Each "*" word is converted and checked, then stored as valueText of the
                // converted value, so the list always holds texts.
                values.push_back(valueText(value));
            }
            return values;
        }
        if (strings.empty()) {
            // No words: an option given alone gets constValue, and an omitted positional gets its
            // default. A text value is converted, and an absent value is not checked against the
            // choices.
            ArgValue value =
                action.isOptional() ? action.spec.constValue : action.spec.defaultValue;
            if (const auto* text = std::get_if<std::string>(&value))
                value = getValue(action, *text);
            if (!std::holds_alternative<std::monostate>(value)) checkValue(action, value);
            return value;
        }
        ArgValue value = getValue(action, strings.front());
        checkValue(action, value);
        return value;
    }

    ArgValue getValue(const Action& action, const std::string& text) const {
        // Without a converter the word is stored as given.
        if (!action.spec.type) return text;
        try {
            return action.spec.type->convert(text);
        } catch (const ArgumentTypeError& e) {
            // A converter's own message is kept: "argument --port: Invalid port number: x".
            throw ArgumentError(&parser_, action.displayName(), e.what());
        } catch (const ValueError&) {
        } catch (const TypeError&) {
        }
        // ValueError and TypeError end here as the generic "invalid int value: 'x'".
        throw ArgumentError(
            &parser_, action.displayName(),
            "invalid " + action.spec.type->name + " value: " + detail::pythonRepr(text));
    }

    void checkValue(const Action& action, const ArgValue& value) const {
        const auto choices = action.choices();
        if (choices.empty()) return;
        // Values are compared as text, so a converted value is checked against the choice strings
        // through valueText.
        if (std::find(choices.begin(), choices.end(), valueText(value)) != choices.end()) return;
        std::vector<std::string> quoted;
        for (const auto& choice : choices) quoted.push_back(detail::pythonRepr(choice));
        throw ArgumentError(
            &parser_, action.displayName(),
            "invalid choice: " + valueRepr(value) + " (choose from " + join(quoted, ", ") + ")");
    }

    void checkRequired() {
        std::vector<std::string> missing;
        for (const auto& action : parser_.actions_) {
            // Actions that appeared keep the values they set; required ones that did not appear
            // are collected so that all of them are named in one error.
            if (seen_.count(action.get())) continue;
            if (action->spec.required) {
                missing.push_back(action->displayName().value_or(""));
                continue;
            }
            // A text default goes through the converter once, when it is used.
            const auto* text = std::get_if<std::string>(&action->spec.defaultValue);
            // This replaces the raw text default that parseKnownArgs stored with its converted
            // value.
            if (text && action->spec.type && !action->spec.dest.empty())
                ns_.set(action->spec.dest, getValue(*action, *text));
        }
        if (!missing.empty())
            throw ArgumentError(&parser_, std::nullopt,
                                "the following arguments are required: " + join(missing, ", "));
    }

    const ArgParser& parser_;
    const std::vector<std::string>& args_;
    ParsedArgs& ns_;
    std::vector<std::string>& extras_;
    std::vector<std::string>& unrecognized_;
    // One character per word, 'O', 'A' or '-', with the same indices as args_.
    std::string pattern_;
    std::vector<std::optional<OptionMatch>> optionAt_;
    // A queue of positionals still waiting to be filled; consumePositionals removes them from the
    // front.
    std::vector<const Action*> positionals_;
    std::set<const Action*> seen_;
};

ParsedArgs ArgParser::parseKnownArgs(const std::vector<std::string>& args,
                                     std::vector<std::string>& extras) const {
    ParsedArgs ns;
    // Defaults are stored before parsing so that absent arguments still have fields. When two
    // actions share a dest, the first one added supplies the default.
    for (const auto& action : actions_)
        if (!action->spec.dest.empty() && !ns.contains(action->spec.dest))
            ns.set(action->spec.dest, action->spec.defaultValue);
    std::vector<std::string> unrecognized;
    try {
        Parse(*this, args, ns, extras, unrecognized).run();
    } catch (const ArgumentError& e) {
        // A command's UsageError is not an ArgumentError, so it passes through here unchanged.
        if (exitOnError_) throw UsageError(*this, e.what());
        throw;
    }
    extras.insert(extras.end(), unrecognized.begin(), unrecognized.end());
    return ns;
}

ParsedArgs ArgParser::parseArgs(const std::vector<std::string>& args) const {
    std::vector<std::string> extras;
    ParsedArgs ns = parseKnownArgs(args, extras);
    // Any leftover word ends as this parser's UsageError, whatever exitOnError is set to.
    if (!extras.empty()) error("unrecognized arguments: " + join(extras, " "));
    return ns;
}

}  // namespace pwg
