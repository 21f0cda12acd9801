#include "bases/Http/HttpClient.hpp"

#include <cstdio>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "bases/Http/detail/CurlTransfer.hpp"

namespace pwg {
namespace {

// Unreserved characters stay, a blank becomes "+", everything else %XX.
std::string formEncoded(const std::string& text) {
    boost::urls::encoding_opts options;
    options.space_as_plus = true;
    return boost::urls::encode(text, boost::urls::unreserved_chars, options);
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
        out += formEncoded(name) + '=' + formEncoded(value);
    }
    return out;
}

}  // namespace pwg
