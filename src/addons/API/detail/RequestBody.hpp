#pragma once
// The bytes a service call sends as its body, shared by the plain handler
// (which sends them) and the signed handler (which also hashes them), so the
// signature always covers exactly what goes over the wire.
#include <optional>
#include <string>

#include "addons/API/DefaultAPIHandler.hpp"
#include "bases/Http/HttpRequest.hpp"

namespace pwg::detail {

// The JSON text of a `json` body: a JSON string is taken as text that is
// already serialised; any other value is written compactly with every
// character outside ASCII escaped.
std::string jsonBodyText(const Json& json);

// The HTTP body of a call: `json` when given, else `data` (form fields are
// form-encoded, text goes unchanged), else none.
HttpBody requestBody(const APICall& call);

// The text of that body, or nothing when the call sends none.
std::optional<std::string> requestBodyText(const APICall& call);

}  // namespace pwg::detail
