#include "bases/Http/HttpClient.hpp"

#include <cstdio>

#include "bases/Http/detail/CurlTransfer.hpp"

namespace pwg {
namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

void encodeInto(std::string& out, const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if (isUnreserved(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
}

}  // namespace

HttpResponse HttpClient::send(const HttpRequest& request) {
    detail::CurlMulti multi = detail::newCurlMulti();
    detail::CurlEasy handle = detail::newCurlEasy();
    return detail::performTransfer(handle.get(), multi.get(), request);
}

std::string HttpClient::redactUrl(const std::string& url) {
    std::string shown = url.substr(0, url.find_first_of("?#"));
    const auto scheme = shown.find("://");
    const auto authorityStart = scheme == std::string::npos ? 0 : scheme + 3;
    const auto authorityEnd = shown.find('/', authorityStart);
    const auto at = shown.rfind('@', authorityEnd);
    if (at != std::string::npos && at >= authorityStart)
        shown.erase(authorityStart, at + 1 - authorityStart);
    return shown;
}

void HttpClient::raiseForStatus(const HttpResponse& response, const std::string& url) {
    if (response.statusCode < 400) return;
    const char* kind = response.statusCode < 500 ? "Client Error" : "Server Error";
    throw HttpStatusError(
        std::to_string(response.statusCode) + " " + kind + " for url: " + redactUrl(url), response,
        url);
}

std::string HttpClient::formEncode(const HttpFields& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        encodeInto(out, name);
        out += '=';
        encodeInto(out, value);
    }
    return out;
}

}  // namespace pwg
