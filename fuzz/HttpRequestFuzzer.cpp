// Feeds arbitrary bytes to the download server's request reading: the HTTP
// parser with the server's limits, then every step that takes the request
// apart (target, query, static path, range, JSON body). Besides memory
// errors it checks that a static path never leaves the folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <nlohmann/json.hpp>

#include "bases/Server/detail/RangeParser.hpp"
#include "bases/Server/detail/RequestParser.hpp"

namespace http = boost::beast::http;
using namespace pwg::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RequestParser parser;
    configureRequestParser(parser);
    parser.eager(true);
    boost::system::error_code ec;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty() && !parser.is_done()) {
        const auto used = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
        if (ec || used == 0) break;
        input.remove_prefix(used);
    }
    if (!parser.is_header_done()) return 0;

    const auto& request = parser.get();
    const auto target = splitRequestTarget(request.target());
    decodeFormQuery(target.query);
    if (const auto relative = staticRelativePath(target.rawPath)) {
        // Lexically resolved: never empty, never absolute, never climbing out.
        if (relative->empty() || relative->front() == '/' || *relative == ".." ||
            relative->starts_with("../") || relative->find("/../") != std::string::npos ||
            relative->ends_with("/..") || relative->find('\0') != std::string::npos)
            std::abort();
    }
    if (const auto it = request.find(http::field::range); it != request.end()) {
        const auto range = parseByteRange(it->value());
        if (range && range->end && *range->end < range->start) std::abort();
    }
    if (parser.is_done()) (void)nlohmann::ordered_json::parse(request.body(), nullptr, false);
    return 0;
}
