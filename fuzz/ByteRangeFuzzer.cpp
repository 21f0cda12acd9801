// The "Range" parser against a plain reference: a range is accepted exactly
// when some "bytes=" is followed by digits, "-", optional digits and the end
// of the value, and its end (when given) is not below its start.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "bases/Server/detail/RangeParser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Short values keep the reference regex quick. A value ending in a line
    // break never reaches the parser (the HTTP parser strips it).
    if (size > 256 || (size > 0 && data[size - 1] == '\n')) return 0;
    const std::string value(reinterpret_cast<const char*>(data), size);
    const auto range = pwg::detail::parseByteRange(value);

    static const std::regex pattern("bytes=([0-9]+)-([0-9]+)?$");
    std::smatch match;
    bool expected = false;
    if (std::regex_search(value, match, pattern)) {
        const auto start = match[1].str();
        const auto end = match[2].str();
        // Compare as numbers of any length: strip leading zeros, then by length.
        auto number = [](std::string digits) {
            const auto first = digits.find_first_not_of('0');
            return first == std::string::npos ? std::string("0") : digits.substr(first);
        };
        const auto a = number(start);
        const auto b = end.empty() ? a : number(end);
        expected = b.size() > a.size() || (b.size() == a.size() && b >= a);
    }
    if (pwg::detail::isBlankRange(value)) expected = false;
    if (range.has_value() != expected) std::abort();
    return 0;
}
