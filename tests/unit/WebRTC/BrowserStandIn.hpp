#pragma once
// The far end of a direct transfer, standing in for the download page: a
// second webrtcbin that takes the manager's offer, answers it (announcing
// 262,144-byte messages, as Chromium does), trickles candidates both ways
// through the manager's public operations and records what arrives on the
// "filetransfer" channel.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bases/WebRTC/WebRTCManager.hpp"

typedef struct _GstElement GstElement;

namespace pwg::test {

class BrowserStandIn {
  public:
    // How the page's requests reach the manager.
    struct Signalling {
        std::function<std::string(const nlohmann::ordered_json&)> answer;
        std::function<std::string(const nlohmann::ordered_json&)> candidate;
        std::function<std::string(const nlohmann::ordered_json&)> complete;
        // The manager's next candidate for the peer, nothing when none is
        // waiting; throws when the manager does not know the peer.
        std::function<std::optional<nlohmann::ordered_json>(const std::string&)> nextCandidate;
    };
    // Straight through the manager's operations, as the endpoints call them.
    static Signalling through(WebRTCManager& manager);

    // The data channel as this end saw it announced.
    struct ChannelInfo {
        std::string label;
        bool ordered = false;
        int maxRetransmits = 0;
        int maxPacketLifetime = 0;
    };

    explicit BrowserStandIn(WebRTCManager& manager);
    explicit BrowserStandIn(Signalling signalling);
    ~BrowserStandIn();
    BrowserStandIn(const BrowserStandIn&) = delete;
    BrowserStandIn& operator=(const BrowserStandIn&) = delete;

    // Answers `offer` with `clientInfo` and starts exchanging candidates.
    void answer(const nlohmann::ordered_json& offer,
                const nlohmann::ordered_json& clientInfo = {{"browser", "firefox"},
                                                            {"domain", "test.local"}});
    // Waits until a text message ("EOF" or "ERROR") and at least `bytes`
    // arrived; false on time-out. (This webrtcbin, unlike a browser, may hand
    // a short message over before the last pieces of a large one before it;
    // the order on the wire shows on the sending side.)
    bool waitForEnd(std::uint64_t bytes = 0, std::chrono::seconds limit = std::chrono::seconds(60));
    // Waits until the channel closed; false on time-out.
    bool waitForClose(std::chrono::seconds limit);
    // Waits until at least `bytes` arrived; false on time-out.
    bool waitForBytes(std::uint64_t bytes, std::chrono::seconds limit = std::chrono::seconds(60));
    // Posts the completion notice as the page does after saving the file.
    std::string notifyComplete();
    // The browser vanishes: its pipeline stops without a word to the sender.
    void die();

    const std::string& peerId() const { return peerId_; }
    std::vector<std::string> texts() const;
    ChannelInfo channel() const;
    std::string received() const;
    // The candidate lines the manager handed out, as the page saw them.
    std::vector<nlohmann::ordered_json> managerCandidates() const;

    // Called from GStreamer's threads.
    void onLocalCandidate(unsigned mline, const std::string& line);
    void onChannel(ChannelInfo info);
    void onData(const std::uint8_t* data, std::size_t size);
    void onText(const std::string& text);
    void onClose();

  private:
    void pump();

    Signalling signalling_;
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    std::string peerId_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> localCandidates_;
    std::vector<nlohmann::ordered_json> managerCandidates_;
    std::string received_;
    std::vector<std::string> texts_;
    ChannelInfo channel_;
    bool channelClosed_ = false;
    bool stopping_ = false;
    bool dead_ = false;
    std::thread pump_;
};

}  // namespace pwg::test
