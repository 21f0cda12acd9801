#include "addons/API/detail/RequestBody.hpp"

#include "bases/Http/HttpClient.hpp"
#include "bases/Utils/JsonWriter.hpp"

namespace pwg::detail {
namespace {

HttpFields toFields(const std::map<std::string, std::string>& fields) {
    return HttpFields(fields.begin(), fields.end());
}

}  // namespace

std::string jsonBodyText(const Json& json) {
    if (json.is_string()) return json.get<std::string>();
    return toJsonText(json, JsonLayout::COMPACT);
}

HttpBody requestBody(const APICall& call) {
    if (call.json) return JsonBody{jsonBodyText(*call.json)};
    if (const auto* fields = std::get_if<std::map<std::string, std::string>>(&call.data)) {
        return FormBody{toFields(*fields)};
    }
    if (const auto* text = std::get_if<std::string>(&call.data)) return TextBody{*text};
    return std::monostate{};
}

std::optional<std::string> requestBodyText(const APICall& call) {
    const HttpBody body = requestBody(call);
    if (const auto* json = std::get_if<JsonBody>(&body)) return json->text;
    if (const auto* form = std::get_if<FormBody>(&body)) {
        return HttpClient::formEncode(form->fields);
    }
    if (const auto* text = std::get_if<TextBody>(&body)) return text->text;
    return std::nullopt;
}

}  // namespace pwg::detail
