// Test-only program: makes one service call through the API addon's factory
// and prints the outcome as one JSON line, so that tests in other languages
// can check what the client sends against an independent verifier.
//
//   pwg-api-tool [--type default|device] [--base URL] [--method get|post|put]
//                [--endpoint E] [--namespace NS | --no-namespace]
//                [--param K=V]... [--form K=V]... [--data TEXT] [--json TEXT]
//                [--header K=V]... [--timeout SECONDS] [--csrf]
//                [--session-token T] [--private-key B64] [--device-id ID]
//   pwg-api-tool --print-server
//
// Success: {"ok":true,"reply":...}, status 0. Failure: {"ok":false,"error":
// type,"message":...,"statusCode":...}, status 1.
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "addons/API/CreateAPIHandler.hpp"
#include "addons/API/ServerURL.hpp"
#include "addons/auth/CryptoInterface.hpp"
#include "bases/Http/HttpErrors.hpp"
#include "bases/Settings/APIError.hpp"

namespace {

using pwg::Json;

std::pair<std::string, std::string> splitPair(const std::string& text) {
    const auto equals = text.find('=');
    if (equals == std::string::npos) return {text, ""};
    return {text.substr(0, equals), text.substr(equals + 1)};
}

int report(const std::string& type, const std::string& message, std::optional<int> status) {
    Json out = {{"ok", false}, {"error", type}, {"message", message}};
    out["statusCode"] = status ? Json(*status) : Json(nullptr);
    std::cout << out.dump() << std::endl;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string type = "default", method = "get", endpoint;
    std::optional<std::string> apiNamespace = pwg::DEFAULT_NAMESPACE;
    pwg::QueryParams params;
    pwg::RequestData data;
    std::optional<Json> json;
    pwg::RequestOptions options;
    bool csrf = false;
    pwg::APIHandlerOptions factoryOptions;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) {
                std::cerr << "missing value for " << flag << "\n";
                std::exit(2);
            }
            return args[++i];
        };
        if (flag == "--print-server") {
            std::cout << pwg::SERVER << std::endl;
            return 0;
        } else if (flag == "--type") {
            type = value();
        } else if (flag == "--base") {
            factoryOptions.baseUrl = value();
        } else if (flag == "--method") {
            method = value();
        } else if (flag == "--endpoint") {
            endpoint = value();
        } else if (flag == "--namespace") {
            apiNamespace = value();
        } else if (flag == "--no-namespace") {
            apiNamespace.reset();
        } else if (flag == "--param") {
            params.insert(splitPair(value()));
        } else if (flag == "--form") {
            if (!std::holds_alternative<std::map<std::string, std::string>>(data)) {
                data = std::map<std::string, std::string>{};
            }
            std::get<std::map<std::string, std::string>>(data).insert(splitPair(value()));
        } else if (flag == "--data") {
            data = value();
        } else if (flag == "--json") {
            json = Json::parse(value());
        } else if (flag == "--header") {
            options.headers.insert(splitPair(value()));
        } else if (flag == "--timeout") {
            options.timeout = std::stod(value());
        } else if (flag == "--csrf") {
            csrf = true;
        } else if (flag == "--session-token") {
            factoryOptions.sessionToken = value();
        } else if (flag == "--private-key") {
            factoryOptions.privateKey = value();
        } else if (flag == "--device-id") {
            factoryOptions.deviceId = value();
        } else {
            std::cerr << "unknown argument " << flag << "\n";
            return 2;
        }
    }

    try {
        if (type == "device") {
            factoryOptions.crypto = std::make_shared<pwg::CryptoInterface>();
            factoryOptions.serverTime = std::int64_t{1765767600};
        }
        const auto handler = pwg::createAPIHandler(type, factoryOptions);
        Json reply;
        if (method == "get") {
            reply = handler->get(endpoint, params, apiNamespace, options);
        } else if (method == "post") {
            reply =
                handler->post(endpoint, data, json ? &*json : nullptr, apiNamespace, csrf, options);
        } else if (method == "put") {
            reply = handler->put(endpoint, data, apiNamespace, options);
        } else {
            std::cerr << "unknown method " << method << "\n";
            return 2;
        }
        std::cout << Json{{"ok", true}, {"reply", reply}}.dump() << std::endl;
        return 0;
    } catch (const pwg::UnauthenticatedError& e) {
        return report("UnauthenticatedError", e.what(), e.statusCode());
    } catch (const pwg::UnauthorizedError& e) {
        return report("UnauthorizedError", e.what(), e.statusCode());
    } catch (const pwg::HttpStatusError& e) {
        return report("HttpStatusError", e.what(), e.statusCode());
    } catch (const pwg::TimeoutError& e) {
        return report("TimeoutError", e.what(), std::nullopt);
    } catch (const pwg::ConnectionError& e) {
        return report("ConnectionError", e.what(), std::nullopt);
    } catch (const pwg::JsonDecodeError& e) {
        return report("JsonDecodeError", e.what(), std::nullopt);
    } catch (const pwg::Error& e) {
        return report("Error", e.what(), std::nullopt);
    }
}
