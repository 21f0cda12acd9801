#include "addons/Features/DownloadTracking.hpp"

#include <algorithm>

#include "bases/Http/HttpClient.hpp"
#include "bases/Kernel/Logger.hpp"
#include "bases/Kernel/Privacy.hpp"
#include "bases/Settings/SettingsGetter.hpp"
#include "bases/Utils/JsonWriter.hpp"

namespace pwg::features {

namespace {

const Logger& logger() {
    static const Logger instance = getLogger("Features");
    return instance;
}

constexpr double reportSeconds() {
    return static_cast<double>(REPORT_TIMEOUT.count());
}

// A post given up because the process is ending is no fault.
template <class Operation>
void reportFailures(const std::string& prefix, Operation operation) {
    try {
        operation();
    } catch (const TransferCancelled& e) {
        logger().warning(prefix + e.what());
    } catch (const std::exception& e) {
        logger().exception(prefix + e.what(), e);
    } catch (...) {
        logger().error(prefix + "unknown error");
    }
}

std::string collectorUrl() {
    std::string base = ANALYTICS_URL.value();
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/api/send";
}

}  // namespace

std::string umamiSizeLabel(std::uint64_t fileSize) {
    const auto index = static_cast<std::size_t>(
        std::count_if(UMAMI_SIZE_RANGE.begin(), UMAMI_SIZE_RANGE.end(),
                      [fileSize](std::uint64_t bound) { return bound < fileSize; }));
    if (index < UMAMI_SIZE_MAPPING.size()) return UMAMI_SIZE_MAPPING[index];
    return "> " + std::to_string(fileSize / static_cast<std::uint64_t>(ONE_GB)) + "GB";
}

void trackDownload(const std::string& domain, std::uint64_t fileSize,
                   const std::atomic<bool>* cancelled) {
    reportFailures("Report download usage failed: ", [&] {
        const Json body = {{"usage", fileSize}};
        SettingsGetter::getInstance().getAPIHandler()->post(
            "tunnel/" + domain + "/usage", {}, &body, DEFAULT_NAMESPACE, false,
            RequestOptions{.timeout = reportSeconds(),
                           .totalTimeout = reportSeconds(),
                           .cancel = cancelled});
    });
    if (cancelled && cancelled->load()) return;
    reportFailures("Track download event failed: ", [&] {
        trackDownloadUmamiEvent(HTTP_DOWNLOAD_EVENT, domain, fileSize, cancelled);
    });
}

void trackDownloadUmamiEvent(const std::string& event, const std::string& boreDomain,
                             std::uint64_t fileSize, const std::atomic<bool>* cancelled) {
    if (!telemetryAllowed()) return;
    reportFailures("Track download event failed: ", [&] {
        sendUmamiEvent(event,
                       {{"bandwidth usage", boreDomain + ": " + umamiSizeLabel(fileSize)}},
                       cancelled);
    });
}

void sendUmamiEvent(const std::string& name, const nlohmann::ordered_json& data,
                    const std::atomic<bool>* cancelled) {
    reportFailures("Send umami event failed: ", [&] {
        const nlohmann::ordered_json body = {
            {"type", "event"},
            {"payload",
             {{"hostname", "localhost"},
              {"url", "/"},
              {"language", "zh-TW"},
              {"website", UMAMI_WEBSITE_ID.value()},
              {"name", name},
              {"data", data}}},
        };
        HttpClient::send(HttpRequest{
            .method = "POST",
            .url = collectorUrl(),
            .headers = {{"User-Agent", UMAMI_USER_AGENT}},
            .body = JsonBody{toJsonText(body)},
            .timeout = reportSeconds(),
            .totalTimeout = reportSeconds(),
            .cancel = cancelled,
        });
    });
}

}  // namespace pwg::features
