#include "bases/Progress/ShareEventWriter.hpp"

#include <type_traits>

namespace pwg {

namespace {
using Json = nlohmann::ordered_json;
}  // namespace

ShareEventWriter::ShareEventWriter(const std::string& target) {
    stream_.open(target);
}

bool ShareEventWriter::progressDue(int id, bool first) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    auto [it, inserted] = lastProgress_.try_emplace(id, now);
    if (first || inserted) {
        it->second = now;
        return false;
    }
    if (now - it->second < std::chrono::seconds(1)) return false;
    it->second = now;
    return true;
}

void ShareEventWriter::onShareEvent(const ShareEvent& event) {
    namespace se = share_event;
    std::visit(
        [this](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, se::ArchiveReady>) {
                stream_.emit("archive", {{"name", e.name},
                                         {"entries", e.entries},
                                         {"files", e.files},
                                         {"bytes", e.bytes},
                                         {"size", e.size}});
            } else if constexpr (std::is_same_v<T, se::TunnelReady>) {
                Json fields = {{"ready", true}, {"type", e.tunnelType}, {"server", e.server}};
                if (e.interfaceName) fields["interface"] = *e.interfaceName;
                stream_.emit("tunnel", fields);
            } else if constexpr (std::is_same_v<T, se::LinkReady>) {
                stream_.emit("link", {{"link", e.link}});
            } else if constexpr (std::is_same_v<T, se::TunnelLost>) {
                stream_.emit("tunnel", {{"ready", false}, {"type", e.tunnelType}});
            } else if constexpr (std::is_same_v<T, se::TunnelRestored>) {
                stream_.emit("tunnel",
                             {{"ready", true}, {"type", e.tunnelType}, {"server", e.server}});
                if (e.linkChanged) stream_.emit("link", {{"link", e.link}});
            } else if constexpr (std::is_same_v<T, se::TunnelFailed>) {
                stream_.emit("error", {{"message", e.reason}});
            } else if constexpr (std::is_same_v<T, se::DigestComputed>) {
                if (!e.sha256.empty())
                    stream_.emit("sha256", {{"sha256", e.sha256}, {"seconds", e.seconds}});
            } else if constexpr (std::is_same_v<T, se::TransferStarted>) {
                Json range = nullptr;
                if (e.range) range = {{"start", e.range->first}, {"end", e.range->second}};
                progressDue(e.id, true);
                stream_.emit("download_started", {{"id", e.id},
                                                  {"route", routeName(e.route)},
                                                  {"range", range},
                                                  {"size", e.size}});
            } else if constexpr (std::is_same_v<T, se::TransferProgress>) {
                if (!progressDue(e.id, false)) return;
                stream_.emit("progress", {{"id", e.id},
                                          {"route", routeName(e.route)},
                                          {"position", e.position},
                                          {"bytes", e.bytes},
                                          {"size", e.size}});
            } else if constexpr (std::is_same_v<T, se::TransferCompleted>) {
                {
                    std::lock_guard lock(mutex_);
                    lastProgress_.erase(e.id);
                }
                stream_.emit("download_completed", {{"id", e.id},
                                                    {"route", routeName(e.route)},
                                                    {"bytes", e.bytes},
                                                    {"counted", e.counted}});
            } else if constexpr (std::is_same_v<T, se::TransferInterrupted>) {
                {
                    std::lock_guard lock(mutex_);
                    lastProgress_.erase(e.id);
                }
                stream_.emit("download_interrupted", {{"id", e.id},
                                                      {"route", routeName(e.route)},
                                                      {"bytes", e.bytes},
                                                      {"position", e.position},
                                                      {"size", e.size},
                                                      {"counted", e.counted}});
            } else if constexpr (std::is_same_v<T, se::LimitReached>) {
                stream_.emit("limit_reached", {{"downloads", e.downloads}, {"limit", e.limit}});
            } else if constexpr (std::is_same_v<T, se::ShareEnded>) {
                stream_.emit("share_ended", {{"reason", e.reason},
                                             {"downloads", e.downloads},
                                             {"interrupted", e.interrupted},
                                             {"bytes", e.bytes}});
            } else if constexpr (std::is_same_v<T, se::ShareFailed>) {
                stream_.emit("error", {{"message", e.message}});
            }
            // The rest are the sharer's lines, not the scripts'.
        },
        event);
}

}  // namespace pwg
