#include "bases/Utils/FormatSize.hpp"

#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace pwg {

namespace {

// Unit names by SI rank; the plural adds "s" ("kBs"), as the singular and
// plural byte names are "Byte" and "Bytes".
constexpr std::array<const char*, 9> UNIT_NAMES = {"Byte", "kB", "MB", "GB", "TB",
                                                   "PB",   "EB", "ZB", "YB"};
constexpr int LARGEST_RANK = 8;

std::string fixed(long double value, int decimals) {
    // The quotient is rounded to a double first so the text matches what a
    // double-precision division gives for the same size.
    const double rounded = static_cast<double>(value);
    const int length = std::snprintf(nullptr, 0, "%.*f", decimals, rounded);
    std::string text(static_cast<std::size_t>(length), '\0');
    std::snprintf(text.data(), text.size() + 1, "%.*f", decimals, rounded);
    return text;
}

// The integer part of log1000(size), by exact comparisons: a floating
// logarithm answers 1.999... for one million.
int siRank(long double size) {
    int rank = 0;
    long double next = 1000.0L;
    while (rank < LARGEST_RANK && size >= next) {
        ++rank;
        next *= 1000.0L;
    }
    return rank;
}

long double powerOf1000(int rank) {
    long double power = 1.0L;
    for (int i = 0; i < rank; ++i) power *= 1000.0L;
    return power;
}

}  // namespace

std::string formatSize(long double size, std::optional<int> decimal, std::optional<bool> plural) {
    if (std::isnan(size)) return "nan Bytes";
    if (size < 0) return "-" + formatSize(-size, decimal, plural);

    const int decimals = decimal.value_or(size < ONE_GB ? 0 : (size < ONE_TB ? 1 : 2));
    const bool plurals = plural.value_or(size <= ONE_KB);

    if (size == 0) return fixed(0, decimals) + (plurals ? " Bytes" : " Byte");
    if (size < 1) return fixed(size * 8, decimals) + (plurals ? " Bytes" : " Byte");

    const int rank = std::isinf(size) ? LARGEST_RANK : siRank(size);
    const std::string value = fixed(size / powerOf1000(rank), decimals);
    if (rank == 0) return value + (plurals ? " Bytes" : " Byte");
    return value + static_cast<char>(std::toupper(static_cast<unsigned char>(UNIT_NAMES[rank][0])));
}

std::string formatSize(double size, std::optional<int> decimal, std::optional<bool> plural) {
    return formatSize(static_cast<long double>(size), decimal, plural);
}

}  // namespace pwg
