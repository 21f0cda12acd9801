/*
 * Turns an exception raised while talking to the service into one line for the user.
 * serviceFailureLine tests the exception's dynamic type in turn: HTTP error, JSON decode error,
 * timeout, connection or request error, and session token error. For a 4xx answer it quotes the
 * service's own message, with control characters made into spaces and the text cut to 200 bytes.
 * describeServiceFailure falls back to the exception's own text when no line matches.
 */
#include "addons/Features/ServiceFailure.hpp"

#include <nlohmann/json.hpp>

#include "addons/auth/AuthenticationManager.hpp"
#include "bases/Http/HttpErrors.hpp"
#include "bases/Kernel/Errors.hpp"
#include "bases/Settings/SettingsGetter.hpp"

namespace pwg::features {

namespace {

constexpr std::size_t MAX_MESSAGE = 200;

// The "message" member of an error answer, as printable text of bounded
// length; absent when the answer carries none.
std::optional<std::string> serviceMessage(const std::string& body) {
    // The parse does not throw. An unparsable body gives a discarded value, which is not an
    // object, so no message is returned.
    const auto reply = nlohmann::json::parse(body, nullptr, false);
    if (!reply.is_object() || !reply.contains("message") || !reply["message"].is_string())
        return std::nullopt;
    std::string text;
    for (unsigned char c : reply["message"].get<std::string>()) {
        if (text.size() >= MAX_MESSAGE) break;
        // Control characters and DEL become spaces so a reply cannot break the line. For example,
        // "bad\nkey" becomes "bad key".
        text += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
    }
    // A message that is empty gives the generic HTTP line instead of one ending in a bare colon.
    if (text.empty()) return std::nullopt;
    return text;
}

std::string serviceURL() {
    try {
        return SettingsGetter::getInstance().getAPIHandler()->getServerURL();
    } catch (const std::exception&) {
        // Any failure to read the URL falls back to a generic name, since this code already runs
        // while another error is being reported.
        return "the Parcelwing service";
    }
}
}  // namespace

std::optional<std::string> serviceFailureLine(const std::exception& error) {
    if (const auto* http = dynamic_cast<const HttpError*>(&error)) {
        const int status = http->statusCode();
        // Only a client error that carries a message quotes the service. A 5xx answer, or a 4xx
        // answer without a message, gets the try-again line.
        if (status >= 400 && status < 500) {
            if (const auto message = serviceMessage(http->body()))
                return "The Parcelwing service refused the request (HTTP " +
                       std::to_string(status) + "): " + *message;
        }
        return "The Parcelwing service answered with an error (HTTP " +
               std::to_string(status) + "). Please try again later.";
    }
    if (dynamic_cast<const JsonDecodeError*>(&error))
        return std::string("The Parcelwing service sent an answer that is not JSON. Please try "
                           "again later.");
    if (dynamic_cast<const TimeoutError*>(&error))
        return std::string("The Parcelwing service did not answer in time. Please try again "
                           "later.");
    if (dynamic_cast<const ConnectionError*>(&error) || dynamic_cast<const RequestError*>(&error))
        return "Cannot talk to the Parcelwing service at " + serviceURL() +
               ". Check your connection and try again.";
    if (const auto* token = dynamic_cast<const SessionTokenError*>(&error))
        return std::string("The Parcelwing service sent a session token that cannot be used (") +
               token->what() + "). Please try again later.";
    return std::nullopt;
}

std::string describeServiceFailure(const std::exception& error) {
    return serviceFailureLine(error).value_or(error.what());
}

}  // namespace pwg::features
