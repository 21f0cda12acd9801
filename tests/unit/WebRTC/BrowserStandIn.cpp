/*
 * Plays the browser side of a direct transfer on a GStreamer webrtcbin. The constructor builds and
 * starts the pipeline; answer() applies the manager's offer, sends back an answer and then starts
 * the pump thread. The free callbacks below turn GStreamer signals into member calls, which store
 * candidates, channel data, texts and the close flag under mutex_ and wake changed_. The pump
 * trades candidates both ways about every 20 ms until stopping_ or dead_ is set. The wait methods
 * block on changed_ with a predicate and a time limit, and die() and the destructor share dead_ so
 * the pipeline is stopped only once.
 */
#include "BrowserStandIn.hpp"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <stdexcept>

namespace pwg::test {
namespace {

using json = nlohmann::ordered_json;

// Blocks until webrtcbin settles the promise, and turns any result other than a reply into an
// exception. The returned structure belongs to the promise, so callers read it before unreffing
// the promise.
const GstStructure* waitReply(GstPromise* promise) {
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED)
        throw std::runtime_error("webrtcbin did not answer");
    return gst_promise_get_reply(promise);
}

// Runs on a GStreamer thread; a null candidate is passed on as an empty line.
void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer self) {
    static_cast<BrowserStandIn*>(self)->onLocalCandidate(mline, candidate ? candidate : "");
}

void onMessageData(GstWebRTCDataChannel*, GBytes* bytes, gpointer self) {
    gsize size = 0;
    // The buffer is only valid during this call; onData copies it into received_.
    const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
    static_cast<BrowserStandIn*>(self)->onData(data, size);
}

void onMessageString(GstWebRTCDataChannel*, gchar* text, gpointer self) {
    static_cast<BrowserStandIn*>(self)->onText(text ? text : "");
}

void onChannelClose(GstWebRTCDataChannel*, gpointer self) {
    static_cast<BrowserStandIn*>(self)->onClose();
}

// Reads the label and reliability settings of the channel the other side opened, stores them, and
// routes its messages and close to this object. g_object_get hands back a copy of label, which is
// freed after use.
void onDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer self) {
    gchar* label = nullptr;
    gboolean ordered = FALSE;
    gint maxRetransmits = 0;
    gint maxPacketLifetime = 0;
    g_object_get(channel, "label", &label, "ordered", &ordered, "max-retransmits", &maxRetransmits,
                 "max-packet-lifetime", &maxPacketLifetime, nullptr);
    static_cast<BrowserStandIn*>(self)->onChannel(
        {label ? label : "", ordered != FALSE, maxRetransmits, maxPacketLifetime});
    g_free(label);
    g_signal_connect(channel, "on-message-data", G_CALLBACK(onMessageData), self);
    g_signal_connect(channel, "on-message-string", G_CALLBACK(onMessageString), self);
    g_signal_connect(channel, "on-close", G_CALLBACK(onChannelClose), self);
}

}  // namespace

// Each operation except getCandidates runs through the manager's runAsync, and its result is read
// back as a string. getCandidates is called directly on the pump thread. The returned functions
// hold the manager by reference, so it must outlive this object.
BrowserStandIn::Signalling BrowserStandIn::through(WebRTCManager& manager) {
    auto onLoop = [&manager](std::string (WebRTCManager::*operation)(const json&)) {
        return [&manager, operation](const json& data) {
            return manager.runAsync([&] { return json((manager.*operation)(data)); })
                .get<std::string>();
        };
    };
    return {onLoop(&WebRTCManager::setAnswer), onLoop(&WebRTCManager::addCandidate),
            onLoop(&WebRTCManager::notifyDownloadComplete),
            [&manager](const std::string& peerId) { return manager.getCandidates(peerId); }};
}

BrowserStandIn::BrowserStandIn(WebRTCManager& manager) : BrowserStandIn(through(manager)) {}

BrowserStandIn::BrowserStandIn(Signalling signalling) : signalling_(std::move(signalling)) {
    gst_init(nullptr, nullptr);
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(onIceCandidate), this);
    g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(onDataChannel), this);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
}

// The order matters. The pump is stopped and joined first, so it no longer touches webrtc_ or
// signalling_. Then die() stops the pipeline if a test has not already done so, and only then is
// the pipeline released.
BrowserStandIn::~BrowserStandIn() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (pump_.joinable()) pump_.join();
    die();
    gst_object_unref(pipeline_);
}

// A second call, including the destructor's, returns at once through dead_. Handlers are
// disconnected before the state change, so webrtcbin stops calling into this object, and setting
// dead_ also ends the pump at its next wake.
void BrowserStandIn::die() {
    {
        std::lock_guard lock(mutex_);
        if (dead_) return;
        dead_ = true;
    }
    g_signal_handlers_disconnect_by_data(webrtc_, this);
    gst_element_set_state(pipeline_, GST_STATE_NULL);
}

// Sets peerId_, which the pump and notifyComplete read. Each promise is waited for in turn, so the
// remote description is in place before create-answer runs.
void BrowserStandIn::answer(const json& offer, const json& clientInfo) {
    peerId_ = offer.at("peerId").get<std::string>();
    const auto sdpText = offer.at("sdp").get<std::string>();

    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(sdpText.c_str(), &sdp);
    // The description takes ownership of sdp, so only remote is freed below.
    auto* remote = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", remote, promise);
    waitReply(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(remote);

    promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise);
    GstWebRTCSessionDescription* answer = nullptr;
    // gst_structure_get hands back a copy of the description, so answer is freed once its text is
    // taken.
    gst_structure_get(waitReply(promise), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer,
                      nullptr);
    gst_promise_unref(promise);
    if (!answer) throw std::runtime_error("no answer");
    // The attribute is added to every media section before the answer is set locally, so this end
    // and the manager see the same SDP.
    for (guint i = 0; i < gst_sdp_message_medias_len(answer->sdp); ++i) {
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(answer->sdp, i));
        gst_sdp_media_add_attribute(media, "max-message-size", "262144");
    }
    promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", answer, promise);
    waitReply(promise);
    gst_promise_unref(promise);
    gchar* text = gst_sdp_message_as_text(answer->sdp);
    const std::string answerSdp = text;
    g_free(text);
    gst_webrtc_session_description_free(answer);

    json data{{"type", "answer"}, {"sdp", answerSdp}, {"peerId", peerId_}};
    // A null clientInfo leaves the key out of the request.
    if (!clientInfo.is_null()) data["clientInfo"] = clientInfo;
    const auto result = signalling_.answer(data);
    // If the manager replies with anything but "OK", the test fails and no pump is started.
    if (result != "OK") throw std::runtime_error("the answer was answered " + result);
    // Local candidates gathered up to here wait in localCandidates_ until the pump's first round.
    pump_ = std::thread([this] { pump(); });
}

// Each round waits up to 20 ms or until woken, and returns on stopping_ or dead_. It sends all
// queued local candidates, then takes the manager's until none is waiting. If posting a local
// candidate fails, the pump ends. If fetching fails, or end-of-candidates arrives, only the
// fetching stops, and local candidates keep going out.
void BrowserStandIn::pump() {
    bool managerDone = false;
    while (true) {
        std::vector<std::string> mine;
        {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, std::chrono::milliseconds(20));
            if (stopping_ || dead_) return;
            mine.swap(localCandidates_);
        }
        for (const auto& line : mine) {
            json data{
                {"candidate", line}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}, {"peerId", peerId_}};
            try {
                signalling_.candidate(data);
            } catch (const std::exception&) {
                return;
            }
        }
        while (!managerDone) {
            std::optional<json> candidate;
            try {
                candidate = signalling_.nextCandidate(peerId_);
            } catch (const std::exception&) {
                managerDone = true;  // the manager forgot the peer
                break;
            }
            if (!candidate) break;
            {
                std::lock_guard lock(mutex_);
                // Every entry the manager hands out is recorded, end-of-candidates included,
                // before it is acted on.
                managerCandidates_.push_back(*candidate);
            }
            const auto line = candidate->at("candidate").get<std::string>();
            if (line == "end-of-candidates") {
                managerDone = true;
                break;
            }
            g_signal_emit_by_name(webrtc_, "add-ice-candidate",
                                  candidate->at("sdpMLineIndex").get<unsigned>(), line.c_str());
        }
    }
}

void BrowserStandIn::onLocalCandidate(unsigned, const std::string& line) {
    {
        std::lock_guard lock(mutex_);
        localCandidates_.push_back(line);
    }
    changed_.notify_all();
}

// A later announcement replaces the earlier one.
void BrowserStandIn::onChannel(ChannelInfo info) {
    std::lock_guard lock(mutex_);
    channel_ = std::move(info);
}

BrowserStandIn::ChannelInfo BrowserStandIn::channel() const {
    std::lock_guard lock(mutex_);
    return channel_;
}

void BrowserStandIn::onData(const std::uint8_t* data, std::size_t size) {
    {
        std::lock_guard lock(mutex_);
        // Messages are joined in arrival order, and their boundaries are not kept.
        received_.append(reinterpret_cast<const char*>(data), size);
    }
    changed_.notify_all();
}

void BrowserStandIn::onText(const std::string& text) {
    {
        std::lock_guard lock(mutex_);
        texts_.push_back(text);
    }
    changed_.notify_all();
}

void BrowserStandIn::onClose() {
    {
        std::lock_guard lock(mutex_);
        channelClosed_ = true;
    }
    changed_.notify_all();
}

bool BrowserStandIn::waitForClose(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate is checked first, so a close that already happened returns true at once.
    return changed_.wait_for(lock, limit, [&] { return channelClosed_; });
}

bool BrowserStandIn::waitForEnd(std::uint64_t bytes, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // With the default of 0 bytes, any one text message is enough; with 1000 bytes, a text message
    // and at least 1000 received bytes are both needed.
    return changed_.wait_for(lock, limit,
                             [&] { return !texts_.empty() && received_.size() >= bytes; });
}

bool BrowserStandIn::waitForBytes(std::uint64_t bytes, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return received_.size() >= bytes; });
}

std::string BrowserStandIn::notifyComplete() {
    // Runs on the caller's thread and returns the manager's reply as it stands.
    return signalling_.complete(json{{"peerId", peerId_}});
}

std::vector<std::string> BrowserStandIn::texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
}

std::string BrowserStandIn::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<json> BrowserStandIn::managerCandidates() const {
    std::lock_guard lock(mutex_);
    return managerCandidates_;
}

}  // namespace pwg::test
