#pragma once
// Text conventions the command line shares with Python, whose wording its
// messages follow: integer literals as int() reads them and repr() quoting.
#include <optional>
#include <string>

namespace pwg::detail {

struct PythonInt {
    bool negative = false;
    std::string digits;  // without sign, underscores or leading zeros; "0" for zero

    // The number as written by str(): "-12", "0", "65536".
    std::string text() const { return (negative ? "-" : "") + digits; }
    // The number clamped to the range of long long.
    long long clamped() const;
    bool fitsLongLong() const;
};

// Reads an integer the way int() does for decimal text: blanks around it, an
// optional sign, digits with single "_" between them. Nothing when invalid.
std::optional<PythonInt> parsePythonInt(const std::string& text);

// repr() of a text: 'text', or "text" when it holds a single quote and no
// double quote; backslashes and control characters escaped.
std::string pythonRepr(const std::string& text);

}  // namespace pwg::detail
