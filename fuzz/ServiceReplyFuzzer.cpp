// Feeds arbitrary replies of the Parcelwing service to the API client's
// reading of them: the first two bytes choose the HTTP status, the rest is
// the body. The body goes through the reply decoder, the error text of a
// refused signed call and the CSRF token search of the login forms. Only
// the decoder's own errors may come out, and a token is never empty and
// never holds a double quote.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "addons/API/detail/Reply.hpp"

using namespace pwg;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    HttpResponse response;
    response.statusCode = 100 + (data[0] | data[1] << 8) % 500;
    response.body.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
    try {
        const Json reply = detail::decodeReply(response, "https://service.test/api/upload");
        // What callers do with a reply: copy it, read members, write it out.
        const Json copy = reply;
        if (copy.is_object()) (void)copy.contains("message");
        (void)copy.dump();
    } catch (const HttpStatusError& error) {
        if (response.statusCode < 400) std::abort();
        (void)detail::rejectionMessage(error);
    } catch (const JsonDecodeError&) {
    }
    if (const auto token = detail::findCsrfToken(response.body))
        if (token->empty() || token->find('"') != std::string::npos) std::abort();
    return 0;
}
