/*
 * Gives DummyAPIHandler its behaviour: get, post and put ignore every argument, send no request,
 * and return the same object with success false and a message, so callers receive an ordinary
 * failed answer rather than an exception. The server URL is a fixed loopback address.
 */
#include "bases/Settings/APIHandler.hpp"


#include <nlohmann/json.hpp>

namespace pwg {

namespace {
Json dummyResponse() {
    return Json{{"success", false}, {"message", "Dummy API handler - no real requests made"}};
}
}  // namespace

std::string DummyAPIHandler::getServerURL() const { return "http://127.0.0.1"; }

Json DummyAPIHandler::get(const std::string&, const QueryParams&,
                          const std::optional<std::string>&, const RequestOptions&) {
    return dummyResponse();
}

Json DummyAPIHandler::post(const std::string&, const RequestData&, const Json*,
                           const std::optional<std::string>&, bool, const RequestOptions&) {
    return dummyResponse();
}

Json DummyAPIHandler::put(const std::string&, const RequestData&,
                          const std::optional<std::string>&, const RequestOptions&) {
    return dummyResponse();
}

}  // namespace pwg
