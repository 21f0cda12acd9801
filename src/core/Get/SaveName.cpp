/*
 * Turns the file name a sender proposes into one that can be saved under, and reads that proposal
 * out of a "Content-Disposition" value. contentDispositionName finds the "filename*" or "filename"
 * parameter through parameter() and percent-decodes it. Its result is not cleaned, so any byte may
 * come out of it, including '/', control bytes or a NUL. safeFileName is the separate step that
 * strips folders, control bytes, leading and trailing dots and spaces, and caps the length.
 */
#include "core/Get/SaveName.hpp"

#include <cctype>

namespace pwg::get {

namespace {

// Counted in bytes, not characters; the cut below backs off to a UTF-8 boundary.
constexpr std::size_t MAX_NAME_BYTES = 255;
constexpr const char* FALLBACK_NAME = "download";

// Returns -1 for anything that is not a hex digit, so percentDecode copies that '%' as it is.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Example: "a%20b" gives "a b", while "%zz" and a '%' with fewer than two characters after it are
// copied literally.
std::string percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The value of parameter `name` (case-insensitive) in a header's
// "; name=value" list, without quotes.
std::optional<std::string> parameter(std::string_view header, std::string_view name) {
    // Only text after the first ';' is searched, so the disposition type in front, such as
    // "attachment", never matches as a parameter.
    std::size_t at = header.find(';');
    while (at != std::string_view::npos) {
        std::size_t start = at + 1;
        while (start < header.size() && header[start] == ' ') ++start;
        const std::size_t equals = header.find('=', start);
        // A segment with no '=' ends the search, so parameters after it are not read.
        if (equals == std::string_view::npos) return std::nullopt;
        std::string key(header.substr(start, equals - start));
        while (!key.empty() && key.back() == ' ') key.pop_back();
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t valueStart = equals + 1;
        while (valueStart < header.size() && header[valueStart] == ' ') ++valueStart;
        std::string value;
        std::size_t next;
        // In a quoted value a backslash keeps the next character, so "a\"b" gives a"b. A ';'
        // inside the quotes does not split, because the next ';' is searched for only after the
        // closing quote.
        if (valueStart < header.size() && header[valueStart] == '"') {
            std::size_t i = valueStart + 1;
            while (i < header.size() && header[i] != '"') {
                if (header[i] == '\\' && i + 1 < header.size()) ++i;
                value += header[i++];
            }
            next = header.find(';', i);
        } else {
            next = header.find(';', valueStart);
            value = std::string(header.substr(valueStart, next == std::string_view::npos
                                                              ? std::string_view::npos
                                                              : next - valueStart));
            while (!value.empty() && value.back() == ' ') value.pop_back();
        }
        // The key was lowercased but `name` is not, so callers pass it in lowercase. The first
        // parameter that matches wins.
        if (key == name) return value;
        at = next;
    }
    return std::nullopt;
}

}  // namespace

std::string safeFileName(std::string_view proposed) {
    // Only the last part of a path, whichever separator it uses.
    const auto slash = proposed.find_last_of("/\\");
    if (slash != std::string_view::npos) proposed.remove_prefix(slash + 1);
    std::string name;
    for (const char c : proposed) {
        const auto byte = static_cast<unsigned char>(c);
        // Drops C0 control bytes such as newline, and DEL. Bytes from 0x80 up are kept, so UTF-8
        // names survive.
        if (byte < 0x20 || byte == 0x7f) continue;
        name += c;
    }
    // No hidden file, and nothing a shell or a file manager trims anyway.
    const auto first = name.find_first_not_of(" .");
    // Example: "..." or "  " leaves nothing, so the fallback is used; " .bashrc. " becomes
    // "bashrc".
    if (first == std::string::npos) return FALLBACK_NAME;
    name.erase(0, first);
    // Cannot be npos here, because the find above found a byte that is neither space nor dot.
    name.erase(name.find_last_not_of(" .") + 1);
    if (name.size() > MAX_NAME_BYTES) {
        name.resize(MAX_NAME_BYTES);
        // Not in the middle of a character.
        while (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xC0) == 0x80)
            name.pop_back();
        // After the loop has dropped the trailing continuation bytes (10xxxxxx), this drops the
        // lead byte they belonged to. The name can therefore end a few bytes short of 255.
        if (!name.empty() && static_cast<unsigned char>(name.back()) >= 0xC0) name.pop_back();
    }
    return name.empty() ? FALLBACK_NAME : name;
}

std::optional<std::string> contentDispositionName(std::string_view header) {
    // "filename*" is tried first and "filename" only when it is missing or cannot be read.
    if (auto extended = parameter(header, "filename*")) {
        // charset'language'value; only UTF-8 (and its ASCII subset) is read.
        const auto quote = extended->find('\'');
        // npos when either quote is missing, so a malformed extended value falls through to plain
        // "filename".
        const auto second = quote == std::string::npos ? quote : extended->find('\'', quote + 1);
        if (second != std::string::npos) {
            std::string charset = extended->substr(0, quote);
            for (auto& c : charset)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The language between the two quotes is ignored. Any other charset falls through to
            // "filename".
            if (charset == "utf-8" || charset == "us-ascii")
                return percentDecode(std::string_view(*extended).substr(second + 1));
        }
    }
    // The plain form is percent-decoded too.
    if (auto plain = parameter(header, "filename")) return percentDecode(*plain);
    return std::nullopt;
}

}  // namespace pwg::get
