#pragma once
// Reading one request and taking its target apart. Kept free of sockets and
// of the rest of the server so that the same code can be fed arbitrary bytes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace pwg::detail {

// Request line plus headers; long cookies and agent strings fit, a flood does not.
inline constexpr std::uint32_t REQUEST_HEADER_LIMIT = 64 * 1024;
// Bodies are small JSON documents (SDP answers, candidates, debug records).
inline constexpr std::uint64_t REQUEST_BODY_LIMIT = 8 * 1024 * 1024;

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Applies the limits above to a fresh parser.
void configureRequestParser(RequestParser& parser);

struct RequestTarget {
    std::string rawPath;  // the target up to the first "?"
    std::string query;    // what follows the "?", without it
};
RequestTarget splitRequestTarget(std::string_view target);

// Percent-decoding as URLs use it; "+" becomes a blank only in form encoding.
// Malformed escapes are kept as they stand.
std::string percentDecode(std::string_view text, bool plusAsBlank = false);

// Form-encoded query: fields split at "&", names and values decoded, fields
// without a value or with an empty one dropped; a name given twice keeps its
// first value.
std::map<std::string, std::string> decodeFormQuery(std::string_view query);

// The file a "/static/..." request path names, relative to the static folder,
// after percent-decoding and resolving "." and ".." lexically. Nothing when the
// path is not below "/static/", names the folder itself, holds a NUL byte, or
// would climb out of the folder.
std::optional<std::string> staticRelativePath(std::string_view path);

// The "Content-Disposition" of the shared file: "attachment", the name in
// quotes, and the exact name as filename*=UTF-8''... for the clients that
// read it (browsers, wget). The quoted name keeps its UTF-8 bytes, because
// curl -OJ reads only that one and would otherwise save an encoded or
// mangled name; quotes, backslashes and control characters in it become "_".
std::string contentDisposition(std::string_view utf8Name);

}  // namespace pwg::detail
