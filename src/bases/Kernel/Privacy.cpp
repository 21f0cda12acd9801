#include "bases/Kernel/Privacy.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "bases/Kernel/AsciiCase.hpp"
#include "bases/Kernel/Secret.hpp"

namespace pwg {

namespace {

constexpr std::size_t MIN_PRIVATE_TEXT = 3;

struct PrivateTexts {
    std::mutex mutex;
    std::vector<std::string> texts;  // longest first, so a path goes before its file name
};

PrivateTexts& privateTexts() {
    // Never destroyed: reports may still be built while statics go away.
    static auto* texts = new PrivateTexts();
    return *texts;
}

bool isSeparator(char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' ||
           c == '>' || c == '(' || c == ')' || c == ',' || c == '`' || c == '=';
}

bool isTrailingPunctuation(char c) {
    return c == '.' || c == ':' || c == ';' || c == '!' || c == '?';
}

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool isAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// "a.b.c.d", each part digits, with an optional ":port".
bool isIPv4(std::string_view token) {
    if (auto colon = token.find(':'); colon != std::string_view::npos) {
        const auto port = token.substr(colon + 1);
        if (port.empty() || !std::all_of(port.begin(), port.end(), isDigit)) return false;
        token = token.substr(0, colon);
    }
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        const auto dot = token.find('.', start);
        const auto part = token.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), isDigit))
            return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

// Hex groups and colons (brackets, a zone and a dotted tail allowed), with
// "::" or at least three colons, so that a time of day is not one.
bool isIPv6(std::string_view token) {
    std::size_t colons = 0;
    bool hexSeen = false;
    for (char c : token) {
        if (c == ':') ++colons;
        else if (isHex(c)) hexSeen = true;
        else if (c != '[' && c != ']' && c != '.' && c != '%') return false;
    }
    return (colons >= 3 || (colons >= 2 && token.find("::") != std::string_view::npos)) &&
           (hexSeen || token.find("::") != std::string_view::npos);
}

// Dot-separated labels of letters, digits, '-' and '_', the last one
// starting with a letter ("files.example.org", "holiday.mp4"), with an
// optional ":port". Version numbers ("3.6") are not names.
bool isName(std::string_view token) {
    if (auto colon = token.find(':'); colon != std::string_view::npos) {
        const auto port = token.substr(colon + 1);
        if (port.empty() || !std::all_of(port.begin(), port.end(), isDigit)) return false;
        token = token.substr(0, colon);
    }
    const auto lastDot = token.rfind('.');
    if (lastDot == std::string_view::npos || lastDot == 0) return false;
    const auto last = token.substr(lastDot + 1);
    if (last.size() < 2 || !isAlpha(last.front())) return false;
    std::size_t label = 0;
    for (char c : token) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
            ++label;
        } else {
            return false;
        }
    }
    return label > 0;
}

// The placeholder for one word of a report, or nothing when it may stay.
const char* classify(std::string_view token) {
    if (token.find("://") != std::string_view::npos) return "<url>";
    if ((token.size() > 1 && token.front() == '/') || token.starts_with("~/") ||
        token.starts_with("\\\\") ||
        (token.size() > 2 && isAlpha(token[0]) && token[1] == ':' &&
         (token[2] == '\\' || token[2] == '/')))
        return "<path>";
    if (const auto at = token.find('@');
        at != std::string_view::npos && at > 0 && token.find('.', at) != std::string_view::npos)
        return "<email>";
    if (isIPv4(token) || isIPv6(token)) return "<address>";
    if (isName(token)) return "<name>";
    // A relative path whose parts include a file or host name ("work/report.pdf").
    if (token.find('/') != std::string_view::npos) {
        std::size_t start = 0;
        while (start <= token.size()) {
            const auto slash = token.find('/', start);
            const auto part =
                token.substr(start, slash == std::string_view::npos ? slash : slash - start);
            if (isName(part)) return "<path>";
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
    }
    return nullptr;
}

std::string replacePrivateTexts(std::string_view input) {
    std::string text(input);
    auto& shared = privateTexts();
    std::lock_guard lock(shared.mutex);
    for (const auto& secret : shared.texts) {
        std::size_t position = 0;
        while ((position = text.find(secret, position)) != std::string::npos) {
            text.replace(position, secret.size(), "<private>");
            position += 9;
        }
    }
    return text;
}

}  // namespace

bool telemetryAllowed() {
    if (const char* value = std::getenv("DO_NOT_TRACK"); value && *value) {
        const std::string setting = toLowerAscii(value);
        if (setting == "1" || setting == "true" || setting == "yes") return false;
    }
    if (const auto value = getSecret("PWG_TELEMETRY")) {
        const std::string setting = toLowerAscii(*value);
        if (setting == "off" || setting == "0" || setting == "false" || setting == "no")
            return false;
    }
    return true;
}

void keepOutOfReports(const std::vector<std::string>& texts) {
    auto& shared = privateTexts();
    std::lock_guard lock(shared.mutex);
    for (const auto& text : texts) {
        if (text.size() < MIN_PRIVATE_TEXT) continue;
        if (std::find(shared.texts.begin(), shared.texts.end(), text) != shared.texts.end())
            continue;
        shared.texts.push_back(text);
    }
    std::stable_sort(shared.texts.begin(), shared.texts.end(),
                     [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::string scrubReportText(std::string_view input) {
    const std::string text = replacePrivateTexts(input);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (isSeparator(text[i])) {
            out += text[i++];
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !isSeparator(text[end])) ++end;
        std::string_view token(text.data() + i, end - i);
        std::size_t kept = token.size();
        while (kept > 0 && isTrailingPunctuation(token[kept - 1])) --kept;
        if (const char* placeholder = classify(token.substr(0, kept))) {
            out += placeholder;
            out += token.substr(kept);
        } else {
            out += token;
        }
        i = end;
    }
    return out;
}

}  // namespace pwg
