#include "addons/API/DefaultAPIHandler.hpp"

#include <algorithm>
#include <cctype>

#include "addons/API/ApiSettings.hpp"
#include "addons/API/ServerURL.hpp"
#include "addons/API/detail/Reply.hpp"
#include "addons/API/detail/RequestBody.hpp"
#include "bases/Http/HttpClient.hpp"
#include "bases/Kernel/AsciiCase.hpp"
#include "bases/Kernel/Errors.hpp"

namespace pwg {
namespace {

constexpr const char* CSRF_FIELD = "csrfmiddlewaretoken";

std::string uppercase(std::string_view text) { return toUpperAscii(text); }

}  // namespace

DefaultAPIHandler::DefaultAPIHandler(std::optional<std::string> baseUrl)
    : baseUrl_(baseUrl && !baseUrl->empty() ? *baseUrl : SERVER), logger_(getLogger("API")) {}

std::string DefaultAPIHandler::getServerURL() const {
    return SERVER;
}

Json DefaultAPIHandler::get(const std::string& endpoint, const QueryParams& params,
                            const std::optional<std::string>& apiNamespace,
                            const RequestOptions& options) {
    return handle({.method = "get",
                   .endpoint = endpoint,
                   .apiNamespace = apiNamespace,
                   .params = params,
                   .options = options});
}

Json DefaultAPIHandler::post(const std::string& endpoint, const RequestData& data, const Json* json,
                             const std::optional<std::string>& apiNamespace, bool csrf,
                             const RequestOptions& options) {
    APICall call{.method = "post",
                 .endpoint = endpoint,
                 .apiNamespace = apiNamespace,
                 .data = data,
                 .json = json ? std::optional<Json>(*json) : std::nullopt,
                 .options = options};
    if (csrf) return postWithCsrf(std::move(call));
    return handle(call);
}

Json DefaultAPIHandler::put(const std::string& endpoint, const RequestData& data,
                            const std::optional<std::string>& apiNamespace,
                            const RequestOptions& options) {
    return handle({.method = "put",
                   .endpoint = endpoint,
                   .apiNamespace = apiNamespace,
                   .data = data,
                   .options = options});
}

std::string DefaultAPIHandler::buildURL(const std::string& endpoint,
                                        const std::optional<std::string>& apiNamespace,
                                        bool withBaseURL) const {
    const std::string trimmed =
        !endpoint.empty() && endpoint.front() == '/' ? endpoint.substr(1) : endpoint;
    const std::string path =
        apiNamespace && !apiNamespace->empty() ? *apiNamespace + "/" + trimmed : trimmed;
    return (withBaseURL ? baseUrl_ : std::string()) + "/" + path;
}

Json DefaultAPIHandler::handle(const APICall& call, HttpSession* session) {
    const std::string url = buildURL(call.endpoint, call.apiNamespace);
    const double timeout = call.options.timeout.value_or(DEFAULT_REQUEST_TIMEOUT);
    HttpRequest request{
        .method = uppercase(call.method),
        .url = url,
        .query = HttpFields(call.params.begin(), call.params.end()),
        .headers = HttpFields(call.options.headers.begin(), call.options.headers.end()),
        .body = detail::requestBody(call),
        .timeout = timeout,
        .totalTimeout = call.options.totalTimeout.value_or(
            std::max(DEFAULT_CALL_TOTAL_TIMEOUT, 4 * timeout)),
        .cancel = call.options.cancel,
        .maxBodyBytes = MAX_SERVICE_REPLY_BYTES,
    };
    const HttpResponse response = session ? session->send(request) : HttpClient::send(request);
    return detail::decodeReply(response, url);
}

Json DefaultAPIHandler::postWithCsrf(APICall call) {
    const std::string url = buildURL(call.endpoint, call.apiNamespace);
    HttpSession session;
    // The form page sets the session cookie that the token is bound to; its
    // status does not matter, only whether it holds a token.
    const HttpResponse page = session.send({.url = url,
                                            .timeout = DEFAULT_REQUEST_TIMEOUT,
                                            .totalTimeout = DEFAULT_CALL_TOTAL_TIMEOUT,
                                            .maxBodyBytes = MAX_SERVICE_REPLY_BYTES});
    const auto token = detail::findCsrfToken(page.body);
    if (!token) {
        logger_.warning("Unable to find CSRF token in " + url);
        return handle(call);
    }
    if (auto* text = std::get_if<std::string>(&call.data)) {
        const std::string field = HttpClient::formEncode({{CSRF_FIELD, *token}});
        *text = text->empty() ? field : *text + "&" + field;
    } else {
        if (std::holds_alternative<std::monostate>(call.data)) {
            call.data = std::map<std::string, std::string>{};
        }
        std::get<std::map<std::string, std::string>>(call.data)[CSRF_FIELD] = *token;
    }
    call.options.headers["Referer"] = url;
    return handle(call, &session);
}

}  // namespace pwg
