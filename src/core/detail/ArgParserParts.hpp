#pragma once
// The pieces the command-line parser's parsing and its help formatting share:
// an argument's definition as the parser keeps it, and small text helpers.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ArgParser.hpp"

namespace pwg {

namespace detail {

enum class NargsKind { Zero, One, Optional, ZeroOrMore, Parser };

std::string join(const std::vector<std::string>& parts, const std::string& separator);
bool startsWith(const std::string& text, const std::string& prefix);
// "maxDownloads" -> "MAX_DOWNLOADS": the display name of an option's value.
std::string upperSnake(const std::string& dest);
std::string valueText(const ArgValue& value);

inline constexpr std::size_t ANY = std::string_view::npos;

// One step of an argument pattern: a run of word kinds from `kinds`, at
// least `min` and at most `max` long.
struct PatternAtom {
    std::string_view kinds;
    std::size_t min;
    std::size_t max;
};

}  // namespace detail

struct ArgParser::Action {
    std::vector<std::string> optionStrings;
    ArgumentSpec spec;
    detail::NargsKind nargs = detail::NargsKind::One;
    bool isSubparsers = false;
    std::vector<std::pair<std::string, std::unique_ptr<ArgParser>>> parsers;
    std::vector<std::string> commandHelp;  // parallel to `parsers`

    bool isOptional() const { return !optionStrings.empty(); }

    std::vector<std::string> choices() const {
        if (!isSubparsers) return spec.choices;
        std::vector<std::string> names;
        for (const auto& entry : parsers) names.push_back(entry.first);
        return names;
    }

    // How the action is named in error messages.
    std::optional<std::string> displayName() const {
        if (isOptional()) return detail::join(optionStrings, "/");
        if (!spec.metavar.empty()) return spec.metavar;
        if (!spec.dest.empty()) return spec.dest;
        const auto names = choices();
        if (!names.empty()) return "{" + detail::join(names, ",") + "}";
        return std::nullopt;
    }

    std::string metavar(const std::string& fallback) const {
        if (!spec.metavar.empty()) return spec.metavar;
        const auto names = choices();
        if (!names.empty()) return "{" + detail::join(names, ",") + "}";
        return fallback;
    }

    std::string defaultMetavar() const {
        return isOptional() ? detail::upperSnake(spec.dest) : spec.dest;
    }

    std::string formatArgs() const {
        const std::string name = metavar(defaultMetavar());
        switch (nargs) {
            case detail::NargsKind::Zero:
                return {};
            case detail::NargsKind::One:
                return name;
            case detail::NargsKind::Optional:
                return "[" + name + "]";
            case detail::NargsKind::ZeroOrMore:
                return "[" + name + " ...]";
            case detail::NargsKind::Parser:
                return name + " ...";
        }
        return name;
    }

    std::string invocation() const {
        if (!isOptional()) return metavar(defaultMetavar());
        if (nargs == detail::NargsKind::Zero) return detail::join(optionStrings, ", ");
        std::vector<std::string> parts;
        const std::string args = formatArgs();
        for (const auto& option : optionStrings) parts.push_back(option + " " + args);
        return detail::join(parts, ", ");
    }

    // What the action consumes from the word kinds ('A' value, 'O' option,
    // '-' the "--" word): one group of atoms, each a set of kinds taken
    // between `min` and `max` times.
    std::vector<detail::PatternAtom> nargsPattern() const {
        // Positionals may be surrounded by the "--" word; options never are.
        const bool dashes = !isOptional();
        std::vector<detail::PatternAtom> atoms;
        if (dashes) atoms.push_back({"-", 0, detail::ANY});
        switch (nargs) {
            case detail::NargsKind::Zero:
                break;
            case detail::NargsKind::One:
                atoms.push_back({"A", 1, 1});
                break;
            case detail::NargsKind::Optional:
                atoms.push_back({"A", 0, 1});
                break;
            case detail::NargsKind::ZeroOrMore:
                atoms.push_back({"A-", 0, detail::ANY});
                break;
            case detail::NargsKind::Parser:
                atoms.push_back({"A", 1, 1});
                atoms.push_back({"-AO", 0, detail::ANY});
                break;
        }
        if (dashes && nargs != detail::NargsKind::Parser) atoms.push_back({"-", 0, detail::ANY});
        return atoms;
    }
};

struct ArgParser::OptionMatch {
    const Action* action = nullptr;  // nullptr: an option no one knows
    std::string optionString;
    std::optional<std::string> explicitArg;
};

}  // namespace pwg
