#include "bases/Server/detail/RangeParser.hpp"

#include <limits>

namespace pwg::detail {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

std::uint64_t saturatingNumber(std::string_view digits) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (char c : digits) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return max;
        value = value * 10 + digit;
    }
    return value;
}

// Compares two digit strings by value, whatever their length.
bool lessByValue(std::string_view a, std::string_view b) {
    auto significant = [](std::string_view digits) {
        const auto first = digits.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
    };
    a = significant(a);
    b = significant(b);
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

struct Span {
    std::string_view start;
    std::string_view end;  // empty when not given
};

// Matches "<digits>-<digits or nothing>" up to the end of `rest`.
std::optional<Span> matchSpan(std::string_view rest) {
    std::size_t i = 0;
    while (i < rest.size() && isDigit(rest[i])) ++i;
    if (i == 0 || i >= rest.size() || rest[i] != '-') return std::nullopt;
    const Span span{rest.substr(0, i), rest.substr(i + 1)};
    for (char c : span.end)
        if (!isDigit(c)) return std::nullopt;
    return span;
}

}  // namespace

bool isBlankRange(std::string_view value) {
    for (char c : value)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
    return true;
}

std::optional<ByteRange> parseByteRange(std::string_view value) {
    if (isBlankRange(value)) return std::nullopt;
    // The unit may stand anywhere in the value; the first "bytes=" followed by
    // a well-formed span running to the end of the value decides.
    constexpr std::string_view unit = "bytes=";
    for (auto pos = value.find(unit); pos != std::string_view::npos;
         pos = value.find(unit, pos + 1)) {
        const auto span = matchSpan(value.substr(pos + unit.size()));
        if (!span) continue;
        // Judged on the digits, so that numbers past 64 bits keep their order.
        if (!span->end.empty() && lessByValue(span->end, span->start)) return std::nullopt;
        ByteRange range{saturatingNumber(span->start), std::nullopt};
        if (!span->end.empty()) range.end = saturatingNumber(span->end);
        return range;
    }
    return std::nullopt;
}

}  // namespace pwg::detail
