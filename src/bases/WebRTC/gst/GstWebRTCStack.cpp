// The WebRTC stack on GStreamer's webrtcbin, one pipeline per connection.
//
// webrtcbin emits its signals on internal threads while holding its own lock,
// so the handlers here read no property of the element: they only pass the
// event on, through a gate that close() shuts so nothing arrives afterwards.
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "bases/Kernel/Logger.hpp"
#include "bases/WebRTC/detail/WebRTCStack.hpp"

namespace pwg::detail {
namespace {

// The largest message the offer announces; browsers assume 65,536 without it.
constexpr const char* MAX_MESSAGE_SIZE = "262144";
constexpr auto PROMISE_TIMEOUT = std::chrono::seconds(10);

struct Gate {
    std::mutex mutex;
    bool open = true;
    PeerEvents events;
    std::vector<std::string> mids;

    template <class Call>
    void pass(Call&& call) {
        std::lock_guard lock(mutex);
        if (open) call(events);
    }
};

using GateRef = std::shared_ptr<Gate>;

void releaseGate(gpointer data, GClosure*) {
    delete static_cast<GateRef*>(data);
}

template <class Handler>
void connectGated(gpointer instance, const char* signal, Handler handler, const GateRef& gate) {
    g_signal_connect_data(instance, signal, G_CALLBACK(handler), new GateRef(gate), releaseGate,
                          GConnectFlags(0));
}

std::string takeErrorMessage(GError* error, const std::string& fallback) {
    if (!error) return fallback;
    std::string message = error->message ? error->message : fallback;
    g_error_free(error);
    return message;
}

// Waits for a promise's reply; webrtcbin answers within milliseconds unless
// it is stuck, which becomes an error instead of a hung loop.
class PromiseWaiter {
  public:
    PromiseWaiter() : state_(std::make_shared<State>()) {
        promise_ = gst_promise_new_with_change_func(
            [](GstPromise*, gpointer data) {
                auto& state = **static_cast<std::shared_ptr<State>*>(data);
                std::lock_guard lock(state.mutex);
                state.done = true;
                state.cv.notify_all();
            },
            new std::shared_ptr<State>(state_),
            [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
    }
    ~PromiseWaiter() { gst_promise_unref(promise_); }
    PromiseWaiter(const PromiseWaiter&) = delete;
    PromiseWaiter& operator=(const PromiseWaiter&) = delete;

    GstPromise* get() const { return promise_; }

    // The reply (owned by the promise), or an error naming `what`.
    const GstStructure* wait(const std::string& what) {
        {
            std::unique_lock lock(state_->mutex);
            if (!state_->cv.wait_for(lock, PROMISE_TIMEOUT, [this] { return state_->done; })) {
                lock.unlock();
                gst_promise_interrupt(promise_);
                throw TimeoutError(what + " timed out");
            }
        }
        if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED)
            throw RuntimeError(what + " failed");
        const GstStructure* reply = gst_promise_get_reply(promise_);
        if (reply && gst_structure_has_field(reply, "error")) {
            GError* error = nullptr;
            gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
            throw RuntimeError(what + " failed: " + takeErrorMessage(error, "unknown error"));
        }
        return reply;
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    std::shared_ptr<State> state_;
    GstPromise* promise_;
};

std::string sdpText(const GstSDPMessage* sdp) {
    gchar* text = gst_sdp_message_as_text(sdp);
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

void onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    const std::string line = candidate ? candidate : "";
    auto& gate = **static_cast<GateRef*>(data);
    std::lock_guard lock(gate.mutex);
    if (!gate.open || !gate.events.localCandidate) return;
    const std::string mid = mline < gate.mids.size() ? gate.mids[mline] : std::to_string(mline);
    gate.events.localCandidate(mline, mid, line);
}

void onGatheringState(GObject*, GParamSpec*, gpointer data) {
    (*static_cast<GateRef*>(data))->pass([](PeerEvents& events) {
        if (events.gatheringStateChanged) events.gatheringStateChanged();
    });
}

void onBufferedAmountLow(GstWebRTCDataChannel*, gpointer data) {
    (*static_cast<GateRef*>(data))->pass([](PeerEvents& events) {
        if (events.bufferedAmountLow) events.bufferedAmountLow();
    });
}

// "stun:host:port" as webrtcbin wants it, "stun://host:port".
std::string stunURI(const std::string& server) {
    if (server.rfind("stun://", 0) == 0) return server;
    if (server.rfind("stun:", 0) == 0) return "stun://" + server.substr(5);
    return "stun://" + server;
}

bool hasProperty(gpointer object, const char* name) {
    return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

class GstPeerConnection : public PeerConnection {
  public:
    GstPeerConnection(const std::string& stunServer, PeerEvents events)
        : gate_(std::make_shared<Gate>()) {
        gate_->events = std::move(events);
        pipeline_ = gst_pipeline_new(nullptr);
        webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
        if (!pipeline_ || !webrtc_) {
            if (webrtc_) gst_object_unref(webrtc_);
            if (pipeline_) gst_object_unref(pipeline_);
            throw RuntimeError("Cannot create a webrtcbin element");
        }
        gst_object_ref_sink(webrtc_);
        gst_bin_add(GST_BIN(pipeline_), webrtc_);
        // Nobody reads the pipeline's messages; keep them from piling up.
        GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
        gst_bus_set_flushing(bus, TRUE);
        gst_object_unref(bus);

        g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
        if (!stunServer.empty())
            g_object_set(webrtc_, "stun-server", stunURI(stunServer).c_str(), nullptr);
        configureIceAgent();

        connectGated(webrtc_, "on-ice-candidate", onIceCandidate, gate_);
        connectGated(webrtc_, "notify::ice-gathering-state", onGatheringState, gate_);

        if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            close();
            release();
            throw RuntimeError("Cannot start a webrtcbin pipeline");
        }
    }

    ~GstPeerConnection() override {
        close();
        release();
    }

    void createDataChannel(const std::string& label, bool ordered) override {
        GstStructure* options = gst_structure_new("application/data-channel", "ordered",
                                                  G_TYPE_BOOLEAN, ordered ? TRUE : FALSE, nullptr);
        GstWebRTCDataChannel* channel = nullptr;
        g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), options, &channel);
        gst_structure_free(options);
        if (!channel) throw RuntimeError("Cannot create the data channel " + label);
        std::lock_guard lock(channelMutex_);
        channel_ = channel;
        connectGated(channel_, "on-buffered-amount-low", onBufferedAmountLow, gate_);
    }

    std::string createOffer() override {
        GstWebRTCSessionDescription* offer = nullptr;
        {
            PromiseWaiter waiter;
            g_signal_emit_by_name(webrtc_, "create-offer", nullptr, waiter.get());
            const GstStructure* reply = waiter.wait("Creating the offer");
            if (reply)
                gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer,
                                  nullptr);
        }
        if (!offer) throw RuntimeError("Creating the offer gave no description");

        std::vector<std::string> mids;
        for (guint i = 0; i < gst_sdp_message_medias_len(offer->sdp); ++i) {
            auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(offer->sdp, i));
            const gchar* mid = gst_sdp_media_get_attribute_val(media, "mid");
            mids.emplace_back(mid ? mid : std::to_string(i));
            const gchar* kind = gst_sdp_media_get_media(media);
            if (kind && std::string(kind) == "application" &&
                !gst_sdp_media_get_attribute_val(media, "max-message-size"))
                gst_sdp_media_add_attribute(media, "max-message-size", MAX_MESSAGE_SIZE);
        }
        {
            std::lock_guard lock(gate_->mutex);
            gate_->mids = mids;
        }
        {
            std::lock_guard lock(midsMutex_);
            mids_ = std::move(mids);
        }
        const std::string text = sdpText(offer->sdp);
        try {
            PromiseWaiter waiter;
            g_signal_emit_by_name(webrtc_, "set-local-description", offer, waiter.get());
            waiter.wait("Setting the local description");
        } catch (...) {
            gst_webrtc_session_description_free(offer);
            throw;
        }
        gst_webrtc_session_description_free(offer);
        return text;
    }

    void setRemoteDescription(const std::string& type, const std::string& sdp) override {
        GstWebRTCSDPType sdpType;
        if (type == "answer")
            sdpType = GST_WEBRTC_SDP_TYPE_ANSWER;
        else if (type == "pranswer")
            sdpType = GST_WEBRTC_SDP_TYPE_PRANSWER;
        else if (type == "offer")
            sdpType = GST_WEBRTC_SDP_TYPE_OFFER;
        else
            throw ValueError("Unsupported description type: " + type);
        GstSDPMessage* message = nullptr;
        gst_sdp_message_new(&message);
        if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()),
                                         static_cast<guint>(sdp.size()), message) != GST_SDP_OK ||
            gst_sdp_message_medias_len(message) == 0) {
            gst_sdp_message_free(message);
            throw ValueError("Invalid session description");
        }
        GstWebRTCSessionDescription* description =
            gst_webrtc_session_description_new(sdpType, message);
        try {
            PromiseWaiter waiter;
            g_signal_emit_by_name(webrtc_, "set-remote-description", description, waiter.get());
            waiter.wait("Setting the remote description");
        } catch (...) {
            gst_webrtc_session_description_free(description);
            throw;
        }
        gst_webrtc_session_description_free(description);
        remoteSet_ = true;
    }

    void addRemoteCandidate(std::optional<unsigned> mlineIndex,
                            const std::optional<std::string>& mid,
                            const std::string& line) override {
        if (!remoteSet_) throw NoRemoteDescriptionError("No remote description set yet");
        unsigned mline = 0;
        if (mlineIndex) {
            mline = *mlineIndex;
        } else if (mid) {
            std::lock_guard lock(midsMutex_);
            for (unsigned i = 0; i < mids_.size(); ++i)
                if (mids_[i] == *mid) mline = i;
        }
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, line.c_str());
    }

    std::string connectionState() override {
        if (closed_) return "closed";
        GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
        g_object_get(webrtc_, "connection-state", &state, nullptr);
        switch (state) {
            case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
                return "connecting";
            case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
                return "connected";
            case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
                return "disconnected";
            case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
                return "failed";
            case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
                return "closed";
            default:
                return "new";
        }
    }

    std::string channelState() override {
        std::lock_guard lock(channelMutex_);
        if (!channel_) return "new";
        if (closed_) return "closed";
        GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
        g_object_get(channel_, "ready-state", &state, nullptr);
        switch (state) {
            case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING:
                return "connecting";
            case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
                return "open";
            case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
                return "closing";
            case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
                return "closed";
            default:
                return "new";
        }
    }

    bool hasSctpTransport() override {
        if (closed_) return false;
        GObject* transport = nullptr;
        g_object_get(webrtc_, "sctp-transport", &transport, nullptr);
        if (!transport) return false;
        g_object_unref(transport);
        return true;
    }

    bool gatheringComplete() override {
        if (closed_) return false;
        GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
        g_object_get(webrtc_, "ice-gathering-state", &state, nullptr);
        return state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
    }

    void waitForPendingEvents() override {
        if (closed_) return;
        // Statistics are answered from webrtcbin's operation queue, behind
        // every candidate it still had to announce.
        PromiseWaiter waiter;
        g_signal_emit_by_name(webrtc_, "get-stats", nullptr, waiter.get());
        waiter.wait("Reading the connection statistics");
    }

    std::uint64_t bufferedAmount() override {
        std::lock_guard lock(channelMutex_);
        if (!channel_ || closed_) return 0;
        guint64 amount = 0;
        g_object_get(channel_, "buffered-amount", &amount, nullptr);
        return amount;
    }

    void setBufferedAmountLowThreshold(std::uint64_t bytes) override {
        std::lock_guard lock(channelMutex_);
        if (!channel_ || closed_) return;
        g_object_set(channel_, "buffered-amount-low-threshold", static_cast<guint64>(bytes),
                     nullptr);
    }

    void sendBinary(const std::uint8_t* data, std::size_t size) override {
        GstWebRTCDataChannel* channel = openChannel();
        GBytes* bytes = g_bytes_new(data, size);
        GError* error = nullptr;
        const gboolean sent = gst_webrtc_data_channel_send_data_full(channel, bytes, &error);
        g_bytes_unref(bytes);
        if (!sent)
            throw RuntimeError(takeErrorMessage(error, "Sending on the data channel failed"));
    }

    void sendText(const std::string& text) override {
        GstWebRTCDataChannel* channel = openChannel();
        GError* error = nullptr;
        if (!gst_webrtc_data_channel_send_string_full(channel, text.c_str(), &error))
            throw RuntimeError(takeErrorMessage(error, "Sending on the data channel failed"));
    }

    void closeChannel() override {
        std::lock_guard lock(channelMutex_);
        if (!channel_ || closed_) return;
        gst_webrtc_data_channel_close(channel_);
    }

    void close() override {
        if (closed_.exchange(true)) return;
        {
            std::lock_guard lock(gate_->mutex);
            gate_->open = false;
        }
        // A peer that vanished leaves the SCTP encoder waiting for buffer
        // space, and stopping would wait with it; flushing releases it.
        flushSctpEncoders();
        gst_element_set_state(pipeline_, GST_STATE_NULL);
    }

  private:
    void configureIceAgent() {
        if (!hasProperty(webrtc_, "ice-agent")) return;
        GObject* ice = nullptr;
        g_object_get(webrtc_, "ice-agent", &ice, nullptr);
        if (!ice) return;
        // The page learns candidates without their "tcptype", which only a
        // UDP candidate can do without; TCP ones would reach it crippled.
        if (hasProperty(ice, "ice-tcp")) g_object_set(ice, "ice-tcp", FALSE, nullptr);
        if (hasProperty(ice, "agent")) {
            GObject* agent = nullptr;
            g_object_get(ice, "agent", &agent, nullptr);
            if (agent) {
                // Keep-alive checks turn a vanished peer into a failed
                // connection; UPnP probing of the LAN only costs time.
                if (hasProperty(agent, "keepalive-conncheck"))
                    g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
                if (hasProperty(agent, "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
                g_object_unref(agent);
            }
        }
        g_object_unref(ice);
    }

    void flushSctpEncoders() {
        GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(webrtc_));
        GValue item = G_VALUE_INIT;
        while (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
            auto* element = GST_ELEMENT(g_value_get_object(&item));
            GstElementFactory* factory = gst_element_get_factory(element);
            if (factory && std::string(GST_OBJECT_NAME(factory)) == "sctpenc") {
                GstIterator* pads = gst_element_iterate_sink_pads(element);
                GValue padItem = G_VALUE_INIT;
                while (gst_iterator_next(pads, &padItem) == GST_ITERATOR_OK) {
                    auto* pad = GST_PAD(g_value_get_object(&padItem));
                    gst_pad_send_event(pad, gst_event_new_flush_start());
                    g_value_reset(&padItem);
                }
                g_value_unset(&padItem);
                gst_iterator_free(pads);
            }
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(elements);
    }

    GstWebRTCDataChannel* openChannel() {
        std::lock_guard lock(channelMutex_);
        if (!channel_ || closed_) throw RuntimeError("The data channel is closed");
        return channel_;
    }

    void release() {
        {
            std::lock_guard lock(channelMutex_);
            if (channel_) g_object_unref(channel_);
            channel_ = nullptr;
        }
        if (webrtc_) gst_object_unref(webrtc_);
        webrtc_ = nullptr;
        if (pipeline_) gst_object_unref(pipeline_);
        pipeline_ = nullptr;
    }

    GateRef gate_;
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    std::mutex channelMutex_;
    GstWebRTCDataChannel* channel_ = nullptr;
    std::mutex midsMutex_;
    std::vector<std::string> mids_;
    std::atomic<bool> remoteSet_{false};
    std::atomic<bool> closed_{false};
};

class GstWebRTCStack : public WebRTCStack {
  public:
    std::unique_ptr<PeerConnection> createPeerConnection(const std::string& stunServer,
                                                         PeerEvents events) override {
        return std::make_unique<GstPeerConnection>(stunServer, std::move(events));
    }
};

// libnice reports unreachable STUN hosts and the like on the console; the
// program's own log is where such things belong, and they are not failures.
void logLibniceMessage(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer) {
    getLogger("WebRTC").debug(std::string(domain ? domain : "") + ": " + (message ? message : ""));
}

bool hasElement(const char* name) {
    GstElementFactory* factory = gst_element_factory_find(name);
    if (!factory) return false;
    gst_object_unref(factory);
    return true;
}

}  // namespace
}  // namespace pwg::detail

extern "C" __attribute__((visibility("default"))) pwg::detail::WebRTCStack* pwgCreateWebRTCStack(
    std::string* error) {
    GError* initError = nullptr;
    if (!gst_init_check(nullptr, nullptr, &initError)) {
        if (error)
            *error = "GStreamer cannot start: " +
                     pwg::detail::takeErrorMessage(initError, "unknown error");
        return nullptr;
    }
    g_log_set_handler(
        "libnice",
        static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        pwg::detail::logLibniceMessage, nullptr);
    for (const char* element : {"webrtcbin", "nicesrc", "nicesink", "sctpenc"}) {
        if (!pwg::detail::hasElement(element)) {
            if (error) *error = std::string("GStreamer element '") + element + "' is missing";
            return nullptr;
        }
    }
    return new pwg::detail::GstWebRTCStack();
}
