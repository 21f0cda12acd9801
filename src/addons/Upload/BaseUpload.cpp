#include "addons/Upload/BaseUpload.hpp"

#include <cstdio>
#include <filesystem>

#include "addons/API/ServiceInterface.hpp"
#include "bases/Http/HttpClient.hpp"
#include "bases/Http/HttpErrors.hpp"
#include "bases/Kernel/Interrupt.hpp"
#include "bases/Kernel/Output.hpp"
#include "bases/Settings/SettingsGetter.hpp"
#include "bases/Utils/Clipboard.hpp"
#include "bases/Utils/LinkFile.hpp"

namespace pwg::upload {

namespace fs = std::filesystem;
namespace member = service::member;

namespace {

std::string format1(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// A failure of the HTTP exchange itself: retried by the retry rule. The
// signed client's refusals (UnauthenticatedError, UnauthorizedError) are not.
bool isHttpLevelFailure(const std::exception& e) {
    return dynamic_cast<const ConnectionError*>(&e) || dynamic_cast<const TimeoutError*>(&e) ||
           dynamic_cast<const HttpError*>(&e) || dynamic_cast<const RequestError*>(&e) ||
           dynamic_cast<const JsonDecodeError*>(&e);
}

}  // namespace

std::optional<std::string> textOf(const Json& reply, const char* name) {
    if (!reply.is_object()) return std::nullopt;
    const auto it = reply.find(name);
    if (it == reply.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
    if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
    return std::nullopt;
}

bool isTrue(const Json& reply, const char* name) {
    if (!reply.is_object()) return false;
    const auto it = reply.find(name);
    return it != reply.end() && it->is_boolean() && it->get<bool>();
}

UploadServices defaultUploadServices() {
    auto& settings = SettingsGetter::getInstance();
    UploadServices services;
    try {
        services.deviceAPIHandler = settings.getFeatureManager().getDeviceAPIHandler();
    } catch (const RuntimeError& e) {
        // No login, or a device the service no longer accepts: the user mends
        // either by logging in again, so one line says so.
        throw UserError(e.what());
    }
    services.apiHandler = settings.getAPIHandler("default");
    return services;
}

BaseUpload::BaseUpload(std::string serialNumber, UploadServices services)
    : serialNumber_(std::move(serialNumber)),
      services_(std::move(services)),
      logger_(getLogger("Upload")) {
    if (!services_.sleep) {
        services_.sleep = [](double seconds) {
            interrupt::sleepFor(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
        };
    }
    if (!services_.send) services_.send = &HttpClient::send;
}

std::optional<std::string> BaseUpload::serverContext() const {
    std::lock_guard lock(contextMutex_);
    return serverContext_;
}

void BaseUpload::setServerContext(std::optional<std::string> context) {
    std::lock_guard lock(contextMutex_);
    serverContext_ = std::move(context);
}

void BaseUpload::_handleResponse(const Json& reply) {
    if (auto context = textOf(reply, member::CONTEXT)) setServerContext(std::move(context));
}

void BaseUpload::_addContextToData(QueryParams& fields) const {
    if (auto context = serverContext()) fields["context"] = *context;
}

void BaseUpload::_addContextToHeaders(HttpFields& headers) const {
    if (auto context = serverContext()) headers.emplace_back("X-Upload-Context", *context);
}

Json BaseUpload::tell(const std::string& uid, const std::string& filePath, const std::string& t,
                      const std::optional<std::string>& link) {
    try {
        const fs::path path(filePath);
        const std::uint64_t size = fs::file_size(path);
        QueryParams params{
            {"t", t},
            {"uid", uid},
            {"size", std::to_string(size)},
            {"serialNumber", serialNumber_},
            {"filename", path.filename().string()},
        };
        if (link) params["link"] = *link;
        params["mode"] = mode();
        Json reply = services_.deviceAPIHandler->get(std::string(service::UPLOAD.path), params,
                                                     service::NAMESPACE_API, {});
        // The announcement starts the upload's context afresh.
        setServerContext(textOf(reply, member::CONTEXT));
        retention_ = t;
        afterTell(reply, size);
        return reply;
    } catch (const UserInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        logger_.exception("Upload announcement failed", e);
        Json reply{{member::SUCCESS, false}, {member::MESSAGE, e.what()}};
        afterTell(reply, 0);
        return reply;
    }
}

Json BaseUpload::end(const std::string& uid, std::uint64_t fileSize, const std::string& filename,
                     const std::string& t, const Json& extra) {
    try {
        return _retryApiCall([&] {
            QueryParams params{
                {"t", t},
                {"uid", uid},
                {"size", std::to_string(fileSize)},
                {"serialNumber", serialNumber_},
                {"filename", filename},
            };
            _addContextToData(params);
            params["mode"] = mode();
            for (const auto& [name, value] : extra.items())
                params[name] = value.is_string() ? value.get<std::string>() : value.dump();
            RequestOptions options;
            options.timeout = DEFAULT_COMMIT_TIMEOUT;
            Json reply = services_.deviceAPIHandler->get(std::string(service::UPLOAD_END.path),
                                                         params, service::NAMESPACE_API, options);
            _handleResponse(reply);
            return reply;
        });
    } catch (const UserInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        logger_.exception("Upload conclusion failed", e);
        return Json{{member::SUCCESS, false}, {member::MESSAGE, e.what()}};
    }
}

Json BaseUpload::_retryApiCall(const std::function<Json()>& call, int maxRetries,
                               double initialDelay, double backoffFactor) {
    const int total = maxRetries + 1;
    double delay = initialDelay;
    std::string lastError;
    for (int attempt = 1; attempt <= total; ++attempt) {
        try {
            return call();
        } catch (const UserInterrupt&) {
            throw;
        } catch (const std::exception& e) {
            if (!isHttpLevelFailure(e)) {
                logger_.exception("API call error", e);
                return Json{{member::SUCCESS, false},
                            {member::MESSAGE, std::string("API call error: ") + e.what()}};
            }
            lastError = e.what();
            if (attempt < total) {
                flushPrint("API call failed (attempt " + std::to_string(attempt) + "/" +
                           std::to_string(total) + "): " + lastError);
                flushPrint("Retrying in " + format1(delay) + " seconds...");
                services_.sleep(delay);
                delay *= backoffFactor;
            } else {
                flushPrint("API call failed permanently after " + std::to_string(total) +
                           " attempts: " + lastError);
            }
        }
    }
    return Json{{member::SUCCESS, false},
                {member::MESSAGE, "Network error after " + std::to_string(total) +
                                      " attempts: " + lastError}};
}

bool BaseUpload::_waitForServerReady(const std::string& uid, const std::string& fileName,
                                     std::uint64_t fileSize, int maxRetries, double waitSecs) {
    for (int attempt = 0; attempt < maxRetries; ++attempt) {
        if (attempt > 0) services_.sleep(waitSecs);
        QueryParams params{
            {"uid", uid},
            {"serialNumber", serialNumber_},
            {"filename", fileName},
            {"size", std::to_string(fileSize)},
        };
        _addContextToData(params);
        try {
            RequestOptions options;
            options.timeout = waitSecs;
            const Json reply = services_.apiHandler->get(std::string(service::UPLOAD_VALID.path),
                                                         params, service::NAMESPACE_API, options);
            _handleResponse(reply);
            if (!isTrue(reply, member::SUCCESS)) {
                flushPrint("Server validation for UID " + uid +
                           " returned success=false. Response: " +
                           textOf(reply, member::MESSAGE).value_or("No message"));
                return false;
            }
            const auto status = textOf(reply, member::STATUS);
            if (status == "ok") return true;
            if (status == "fail") {
                flushPrint("Server validation for UID " + uid + " failed explicitly.");
                return false;
            }
        } catch (const UserInterrupt&) {
            throw;
        } catch (const std::exception& e) {
            const char* kind = isHttpLevelFailure(e) ? "request" : "unexpected";
            flushPrint("Retrying server ready check for UID " + uid + " due to " + kind +
                       " error: " + e.what());
            logger_.exception("Server ready check failed", e);
        }
    }
    flushPrint("Server for UID " + uid + " did not become ready after " +
               std::to_string(maxRetries) + " retries.");
    return false;
}

void BaseUpload::publish(const UploadResult& result) {
    const std::string link = result.link.value_or("");
    flushPrint("Please share the link below with the person you'd like to share the file with.");
    flushPrint();
    flushPrint(link);
    flushPrint();
    copy2Clipboard(link);

    const std::string settingsURL = link.substr(0, link.find_first_of("?#"));
    const std::optional<std::string> expiry = linkExpiry(link);
    // A link without a readable expiry still says how long the file stays.
    if (expiry)
        flushPrint("Your file will be stored on our servers until " + *expiry);
    else if (retention_)
        flushPrint("Your file will be stored on our servers for " + *retention_);
    flushPrint(
        "Once the sharing duration ends, your files will be permanently removed from our "
        "servers.");
    flushPrint();
    flushPrint("You can adjust the settings of this link at the address below:");
    flushPrint(settingsURL + service::page::UPLOAD_SETTINGS_SUFFIX);
}

}  // namespace pwg::upload
