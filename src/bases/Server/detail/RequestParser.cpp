/*
 * Turns the raw pieces of a request into what the handler uses: it sets size limits on a Beast
 * parser, splits the target at its first "?", percent-decodes paths and form queries, maps a
 * "/static/" path to a file relative to the static folder, and builds the download's
 * Content-Disposition header. The functions share no state and touch no sockets. Both
 * staticRelativePath and decodeFormQuery rest on percentDecode.
 */
#include "bases/Server/detail/RequestParser.hpp"

#include <vector>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>

namespace pwg::detail {
namespace {

// -1 marks a character that is not a hex digit, which makes percentDecode keep the whole escape
// unchanged.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Call this on each fresh parser before reading; the two limits bound how much one request can
// make the server buffer.
void configureRequestParser(RequestParser& parser) {
    parser.header_limit(REQUEST_HEADER_LIMIT);
    parser.body_limit(REQUEST_BODY_LIMIT);
}

// Only the first "?" splits, so any later one stays in the query; a target with no "?" gives an
// empty query.
RequestTarget splitRequestTarget(std::string_view target) {
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) return {std::string(target), {}};
    return {std::string(target.substr(0, mark)), std::string(target.substr(mark + 1))};
}

std::string percentDecode(std::string_view text, bool plusAsBlank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // For example "%2Fa" gives "/a", while "%zz" and a "%" too near the end are copied as they
        // stand.
        if (c == '%' && i + 2 < text.size()) {
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        // The check runs only on undecoded characters, so "%2B" decoded above stays "+" even in
        // form encoding.
        out.push_back(plusAsBlank && c == '+' ? ' ' : c);
    }
    return out;
}

std::map<std::string, std::string> decodeFormQuery(std::string_view query) {
    std::map<std::string, std::string> fields;
    std::size_t begin = 0;
    // Using <= rather than < makes an empty query, or one ending in "&", still visit one empty
    // field, which the check below drops.
    while (begin <= query.size()) {
        auto end = query.find('&', begin);
        if (end == std::string_view::npos) end = query.size();
        const auto field = query.substr(begin, end - begin);
        const auto eq = field.find('=');
        // This drops "a" and "a=" alike; for "a=1&a=2", try_emplace leaves the first value in
        // place, so the result is 1.
        if (eq != std::string_view::npos && eq + 1 < field.size()) {
            auto name = percentDecode(field.substr(0, eq), true);
            auto value = percentDecode(field.substr(eq + 1), true);
            fields.try_emplace(std::move(name), std::move(value));
        }
        begin = end + 1;
    }
    return fields;
}

std::optional<std::string> staticRelativePath(std::string_view path) {
    constexpr std::string_view prefix = "/static/";
    if (path.substr(0, prefix.size()) != prefix) return std::nullopt;
    // A fragment never names part of a file.
    auto rest = path.substr(prefix.size());
    if (const auto hash = rest.find('#'); hash != std::string_view::npos)
        rest = rest.substr(0, hash);
    const std::string decoded = percentDecode(rest);
    // A NUL that comes from "%00" is refused.
    if (decoded.find('\0') != std::string::npos) return std::nullopt;

    std::vector<std::string> parts;
    std::size_t begin = 0;
    // Segments are resolved after decoding, so "%2e%2e" counts as "..". For example "a/./b//c"
    // gives "a/b/c", and "a/../../b" climbs above the folder and gives nothing.
    while (begin <= decoded.size()) {
        auto end = decoded.find('/', begin);
        if (end == std::string::npos) end = decoded.size();
        const std::string part = decoded.substr(begin, end - begin);
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        begin = end + 1;
    }
    // An empty result, as for "/static/" or "/static/a/..", would name the folder itself.
    if (parts.empty()) return std::nullopt;
    std::string joined;
    for (const auto& part : parts) {
        if (!joined.empty()) joined.push_back('/');
        joined += part;
    }
    return joined;
}

std::string contentDisposition(std::string_view utf8Name) {
    // The characters a value of filename* may carry as they are.
    static constexpr boost::urls::grammar::lut_chars ATTR_CHARS =
        boost::urls::grammar::alnum_chars + boost::urls::grammar::lut_chars("!#$&+-.^_`|~");
    std::string quoted;
    for (const char c : utf8Name) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes 0x80 and above pass unchanged, so a UTF-8 name keeps its bytes; a"b becomes a_b.
        quoted.push_back(byte < 0x20 || byte == 0x7F || c == '"' || c == '\\' ? '_' : c);
    }
    // Every byte outside ATTR_CHARS is percent-encoded in filename*, so a blank becomes %20 and
    // each byte of a multibyte character gets an escape of its own.
    return "attachment; filename=\"" + quoted + "\"; filename*=UTF-8''" +
           boost::urls::encode(utf8Name, ATTR_CHARS);
}

}  // namespace pwg::detail
