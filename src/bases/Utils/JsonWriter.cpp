#include "bases/Utils/JsonWriter.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace pwg {

namespace {

struct Separators {
    const char* item;
    const char* key;
    int indent;  // < 0: everything on one line
};

Separators separatorsOf(JsonLayout layout) {
    switch (layout) {
        case JsonLayout::COMPACT:
            return {",", ":", -1};
        case JsonLayout::INDENTED:
            return {",", ": ", 2};
        case JsonLayout::PYTHON_DEFAULT:
            break;
    }
    return {", ", ": ", -1};
}

void appendEscape(std::string& out, unsigned unit) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\u%04x", unit);
    out += buffer;
}

// Length of the valid UTF-8 sequence starting at `i` and its code point, or 0.
std::size_t decodeUtf8(const std::string& text, std::size_t i, char32_t& codePoint) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, codePoint = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, codePoint = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, codePoint = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
    }
    if (codePoint < minimum || codePoint > 0x10FFFF) return 0;
    if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return 0;
    return length;
}

void appendString(std::string& out, const std::string& text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        appendEscape(out, c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        char32_t codePoint = 0;
        const std::size_t length = decodeUtf8(text, i, codePoint);
        if (length == 0) {
            appendEscape(out, 0xDC00 + c);
            ++i;
            continue;
        }
        if (codePoint > 0xFFFF) {
            const char32_t offset = codePoint - 0x10000;
            appendEscape(out, 0xD800 + (offset >> 10));
            appendEscape(out, 0xDC00 + (offset & 0x3FF));
        } else {
            appendEscape(out, codePoint);
        }
        i += length;
    }
    out += '"';
}

// Python's repr of a float: the shortest digits that read back the same
// value, in fixed notation for exponents from -4 to 15, otherwise scientific.
std::string floatText(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";

    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string scientific(buffer, result.ptr);

    const bool negative = scientific[0] == '-';
    const auto ePos = scientific.find('e');
    std::string digits;
    for (std::size_t i = negative ? 1 : 0; i < ePos; ++i) {
        if (scientific[i] != '.') digits += scientific[i];
    }
    const int exponent = std::atoi(scientific.c_str() + ePos + 1);

    std::string text = negative ? "-" : "";
    if (exponent < -4 || exponent >= 16) {
        text += digits.substr(0, 1);
        if (digits.size() > 1) text += "." + digits.substr(1);
        char exponentText[16];
        std::snprintf(exponentText, sizeof exponentText, "e%c%02d", exponent < 0 ? '-' : '+',
                      std::abs(exponent));
        return text + exponentText;
    }
    if (exponent < 0) {
        return text + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    const auto integerDigits = static_cast<std::size_t>(exponent + 1);
    if (digits.size() <= integerDigits) {
        return text + digits + std::string(integerDigits - digits.size(), '0') + ".0";
    }
    return text + digits.substr(0, integerDigits) + "." + digits.substr(integerDigits);
}

void newline(std::string& out, const Separators& separators, int depth) {
    if (separators.indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(separators.indent * depth), ' ');
}

void appendValue(std::string& out, const nlohmann::ordered_json& value,
                 const Separators& separators, int depth) {
    using Type = nlohmann::ordered_json::value_t;
    switch (value.type()) {
        case Type::null:
        case Type::discarded:
            out += "null";
            return;
        case Type::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Type::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            return;
        case Type::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            return;
        case Type::number_float:
            out += floatText(value.get<double>());
            return;
        case Type::string:
            appendString(out, value.get_ref<const std::string&>());
            return;
        case Type::binary:
            // Binary values only come from binary formats, never from this program's data.
            out += value.dump(-1, ' ', true);
            return;
        case Type::array: {
            if (value.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += separators.item;
                first = false;
                newline(out, separators, depth + 1);
                appendValue(out, item, separators, depth + 1);
            }
            newline(out, separators, depth);
            out += ']';
            return;
        }
        case Type::object: {
            if (value.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) out += separators.item;
                first = false;
                newline(out, separators, depth + 1);
                appendString(out, key);
                out += separators.key;
                appendValue(out, item, separators, depth + 1);
            }
            newline(out, separators, depth);
            out += '}';
            return;
        }
    }
}

}  // namespace

std::string toJsonText(const nlohmann::ordered_json& value, JsonLayout layout) {
    std::string out;
    appendValue(out, value, separatorsOf(layout), 0);
    return out;
}

}  // namespace pwg
