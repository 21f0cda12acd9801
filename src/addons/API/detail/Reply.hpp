#pragma once
// How the API client reads what the service answers: the JSON body of a
// reply, the error text of a refused signed call, and the CSRF token of a
// login form page. All three read text the service chooses, so each is
// bounded by the text's length alone (no pattern matcher, no recursion).
#include <optional>
#include <string>
#include <string_view>

#include "addons/API/DefaultAPIHandler.hpp"
#include "bases/Http/HttpErrors.hpp"
#include "bases/Http/HttpRequest.hpp"

namespace pwg::detail {

// The decoded body of a reply: HttpStatusError for a status of 400 or
// above, JsonDecodeError for a body that is not JSON.
Json decodeReply(const HttpResponse& response, const std::string& url);

// The text of the error the service sent with a refused call: its "message"
// member, "Request failed" when the body is an object without one, and
// "HTTP {status} error" when the body is not a JSON object.
std::string rejectionMessage(const HttpStatusError& error);

// The token of the first `name="csrfmiddlewaretoken" value="..."` in a
// page: one or more characters up to the next double quote.
std::optional<std::string> findCsrfToken(std::string_view page);

}  // namespace pwg::detail
