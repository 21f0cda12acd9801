#include "core/detail/PythonText.hpp"

#include <cctype>
#include <climits>
#include <cstdio>

namespace pwg::detail {

namespace {
bool isBlank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// LLONG_MAX has 19 digits; -LLONG_MIN is one more than LLONG_MAX.
constexpr const char* LLONG_MAX_DIGITS = "9223372036854775807";
constexpr const char* LLONG_MIN_DIGITS = "9223372036854775808";
}  // namespace

bool PythonInt::fitsLongLong() const {
    const std::string limit = negative ? LLONG_MIN_DIGITS : LLONG_MAX_DIGITS;
    if (digits.size() != limit.size()) return digits.size() < limit.size();
    return digits <= limit;
}

long long PythonInt::clamped() const {
    if (!fitsLongLong()) return negative ? LLONG_MIN : LLONG_MAX;
    unsigned long long magnitude = 0;
    for (char c : digits) magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    if (!negative) return static_cast<long long>(magnitude);
    return magnitude == 0 ? 0 : -static_cast<long long>(magnitude - 1) - 1;
}

std::optional<PythonInt> parsePythonInt(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    PythonInt result;
    if (begin < end && (text[begin] == '+' || text[begin] == '-')) {
        result.negative = text[begin] == '-';
        ++begin;
    }
    if (begin == end) return std::nullopt;
    std::string digits;
    bool previousWasDigit = false;
    for (std::size_t i = begin; i < end; ++i) {
        const char c = text[i];
        if (std::isdigit(static_cast<unsigned char>(c))) {
            digits += c;
            previousWasDigit = true;
        } else if (c == '_' && previousWasDigit && i + 1 < end &&
                   std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
            previousWasDigit = false;
        } else {
            return std::nullopt;
        }
    }
    const auto firstNonZero = digits.find_first_not_of('0');
    result.digits = firstNonZero == std::string::npos ? "0" : digits.substr(firstNonZero);
    if (result.digits == "0") result.negative = false;
    return result;
}

std::string pythonRepr(const std::string& text) {
    const bool hasSingle = text.find('\'') != std::string::npos;
    const bool hasDouble = text.find('"') != std::string::npos;
    const char quote = hasSingle && !hasDouble ? '"' : '\'';
    std::string out(1, quote);
    for (unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == static_cast<unsigned char>(quote)) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += quote;
    return out;
}

}  // namespace pwg::detail
