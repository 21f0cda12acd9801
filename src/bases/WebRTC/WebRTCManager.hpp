#pragma once
// The direct browser-to-sharer transfer. The download server owns one manager
// per share and routes the page's signalling requests to it. For every offer
// the manager makes one peer connection with the data channel "filetransfer"
// and one sender that streams the file into it once it opens, waits for the
// page to confirm, cleans up and counts the download.
//
// A page may ask for a striped transfer: then the offer holds several peer
// connections ("stripes"), each with its own "filetransfer" channel, and the
// one sender deals the file's chunks out to whichever stripe has room. Each
// striped message starts with the big-endian 64-bit file offset of the bytes
// it carries, so the page puts them in place whatever stripe they came by.
// One association is bound by its window and by the hand-offs in its
// pipeline; several keep the path busy.
//
// All WebRTC work runs on the manager's own loop thread; request threads hand
// operations over with runAsync and wait for them with a limit. The stack
// itself is a module loaded on first use; without it the manager is
// unavailable: offers fail, and the page is served with WebRTC off.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bases/Content/ShareContent.hpp"
#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Logger.hpp"

namespace pwg {

// A signalling request the manager cannot use as sent (a member of the wrong
// type, a description or candidate that does not parse, a body nested too
// deeply): the sender's mistake, not a fault of the program.
class SignalError : public ValueError {
  public:
    using ValueError::ValueError;
};

// No new transfer now: too many offers are waiting for their channel, too
// many came within a second, or the process is short of descriptors. The
// page goes over HTTP instead.
class OfferRefusedError : public RuntimeError {
  public:
    using RuntimeError::RuntimeError;
};

class TransferTracker;

namespace detail {
class PeerConnection;
class WebRTCStack;
}  // namespace detail

class WebRTCManager {
  public:
    using LoggerCallback = std::function<void(const std::string&)>;
    using DownloadCallback = std::function<void()>;
    using SizeFormatter = std::function<std::string(std::uint64_t)>;
    using Operation = std::function<nlohmann::ordered_json()>;

    // What the page reports about its browser with its answer.
    struct ClientInfo {
        std::string browser = "unknown";
        std::string domain = "unknown";
        std::string protocol = "unknown";
        std::string userAgent = "unknown";
        bool isLocalConnection = false;
        std::optional<std::string> detectedIp;

        static ClientInfo fromJson(const nlohmann::ordered_json& info);
    };

    // The two transfer hooks as one replaceable set. By default each calls
    // the virtual member of the same name, so a C++ subclass overrides those;
    // a type derived at run time replaces entries here (deriveWebRTCManagerClass).
    struct DownloadHooks {
        std::function<void(std::uint64_t size)> start;
        std::function<void(std::uint64_t size)> post;
    };

    static constexpr std::chrono::seconds RUN_ASYNC_TIMEOUT{15};
    static constexpr std::chrono::seconds CLOSE_TIMEOUT{5};
    static constexpr std::size_t CHUNK_SIZE = 262144;
    static constexpr std::chrono::milliseconds CHANNEL_POLL_INTERVAL{50};
    // Bytes a sender lets wait in its channel's buffer. Waiting for the
    // buffer to drain before every chunk leaves the association idle for a
    // round trip per chunk; a window keeps it busy, and bounds what one
    // peer holds in memory whatever the file's size.
    static constexpr std::uint64_t SEND_WINDOW = 4 * 1024 * 1024;
    // The most stripes one transfer gets, and the bytes before each striped
    // message's data (its file offset).
    static constexpr std::size_t MAX_STRIPES = 4;
    static constexpr std::size_t STRIPE_HEADER = 8;
    static constexpr std::chrono::milliseconds CHROMIUM_LOCAL_PAUSE{47};
    static constexpr std::chrono::seconds COMPLETION_TIMEOUT{30};
    static constexpr std::chrono::seconds MISSING_EVENT_DELAY{5};
    // A sender whose previous chunk has not left the buffer for this long
    // gives up: the peer is gone even if its connection still looks alive.
    static constexpr std::chrono::seconds SEND_STALL_LIMIT{30};
    // Every peer must open its channel within this long of its offer, or it
    // is dropped: a page that never answers, or answered but never connected
    // (every page that fell back to HTTP), holds threads and descriptors.
    static constexpr std::chrono::seconds CHANNEL_OPEN_DEADLINE{30};
    // Offers whose channel is not open yet, per share; and new offers in any
    // one second. Beyond either an offer is refused.
    static constexpr std::size_t MAX_WAITING_OFFERS = 24;
    static constexpr std::size_t MAX_OFFERS_PER_SECOND = 10;
    // Free descriptors an offer needs left over (a connection takes about
    // ten, and GLib aborts the process when it finds none).
    static constexpr long DESCRIPTOR_HEADROOM = 64;
    // On shutdown, how long a browser mid-transfer gets to receive "ERROR"
    // and the channel's closing before its connection is cut.
    static constexpr std::chrono::milliseconds FAREWELL_LIMIT{2000};
    // Signalling bodies are flat objects with one nested object at most.
    static constexpr int MAX_SIGNAL_DEPTH = 8;
    // Blank-separated "stun:host:port" list replacing the default servers;
    // empty for none.
    static constexpr const char* STUN_SERVERS_ENV = "PWG_STUN_SERVERS";
    // How long the servers get to answer before the first that did is taken.
    static constexpr std::chrono::seconds STUN_PROBE_WAIT{3};

    // Uses the program's stack module, loaded once per process; the loading
    // happens on the loop, so a new manager never holds up the server.
    WebRTCManager(LoggerCallback loggerCallback, DownloadCallback downloadCallback);
    // Uses `stack`; an empty one makes the manager unavailable, and `reason`
    // says why in the log.
    WebRTCManager(LoggerCallback loggerCallback, DownloadCallback downloadCallback,
                  std::shared_ptr<detail::WebRTCStack> stack, const std::string& reason = {});
    virtual ~WebRTCManager();
    WebRTCManager(const WebRTCManager&) = delete;
    WebRTCManager& operator=(const WebRTCManager&) = delete;

    // Runs `operation` on the loop and waits for its result at most
    // `timeout`. Failures and time-outs are logged as "Error in runAsync: ..."
    // and raised to the caller; an operation that already started goes on
    // running, one that had not started yet is dropped.
    virtual nlohmann::ordered_json runAsync(const Operation& operation,
                                            std::chrono::milliseconds timeout = RUN_ASYNC_TIMEOUT);

    // A signalling request's body: empty is an empty object; SignalError when
    // nested deeper than MAX_SIGNAL_DEPTH, JsonDecodeError when not JSON.
    static nlohmann::ordered_json parseSignalBody(const std::string& text);

    // Loop operations. Offer object {"type", "sdp", "peerId"} for a new
    // transfer. With `stripes` above one (at most MAX_STRIPES are made, fewer
    // when descriptors run short) it also has "stripes": one {"type", "sdp",
    // "peerId"} per connection, the first being the offer's own; each is
    // answered and given candidates under its own peer id, and the first id
    // stands for the transfer (completion notice, fall-back).
    virtual nlohmann::ordered_json createOffer(std::shared_ptr<ShareContent> content,
                                               const SizeFormatter& getSizeFunc,
                                               const std::optional<std::string>& browserHint,
                                               std::size_t stripes = 1);
    // Each answers "OK" or "skip".
    virtual std::string setAnswer(const nlohmann::ordered_json& data);
    virtual std::string addCandidate(const nlohmann::ordered_json& data);
    virtual std::string notifyDownloadComplete(const nlohmann::ordered_json& data);
    // The page gave up on a direct connection and fetches the file over the
    // link. True when `peerId` named a peer whose channel never opened; it is
    // dropped at once instead of at CHANNEL_OPEN_DEADLINE.
    virtual bool dropUnconnectedPeer(const std::string& peerId);
    // Closes every registered peer and forgets them all.
    virtual void shutdownWebRTC();

    // On the calling thread: the oldest waiting local candidate of a peer,
    // removed from its queue, or nothing; KeyError "Unknown peer" for an id
    // the manager does not know.
    virtual std::optional<nlohmann::ordered_json> getCandidates(const std::string& peerId);
    // Shuts the peers down from any thread within CLOSE_TIMEOUT; errors are
    // logged, never raised.
    virtual void closeWebRTC();

    // False when the stack could not be loaded: every offer fails. Waits
    // for the loading to end.
    bool available() const;
    const std::vector<std::string>& iceServers() const { return iceServers_; }
    // The server a new connection gets: the first of iceServers() that
    // answered, once they were asked; until then, or when none answered, the
    // first of the list; empty for none.
    std::string stunServer() const;
    // The STUN servers used when the environment names none.
    static std::vector<std::string> defaultIceServers();

    DownloadHooks& hooks() { return hooks_; }
    // Where direct transfers report their bytes (numbered progress lines,
    // download coverage, the share's summary): the server's tracker. None in
    // a manager made without a server.
    void setTransferTracker(std::shared_ptr<TransferTracker> tracker) {
        transferTracker_ = std::move(tracker);
    }
    const std::shared_ptr<TransferTracker>& transferTracker() const { return transferTracker_; }
    // Told, with the sharer's line, when a direct transfer stopped because
    // the shared content is no longer what was announced (the server ends
    // the share); set before the first offer.
    void setOnContentChanged(std::function<void(const std::string&)> onContentChanged) {
        onContentChanged_ = std::move(onContentChanged);
    }
    const LoggerCallback& loggerCallback() const { return loggerCallback_; }
    const DownloadCallback& downloadCallback() const { return downloadCallback_; }

  protected:
    // Hooks around one transfer: the start hook may refuse it with a
    // PermissionError; the base post hook counts the download at the server.
    virtual void _handleStartDownloadActions(std::uint64_t size);
    virtual void _handlePostDownloadActions(std::uint64_t size);

    // How long a sender waits for the page's completion notice, for a
    // stalled buffer, and a peer for its open channel; the send window; the
    // offer limits.
    std::chrono::milliseconds completionTimeout_ = COMPLETION_TIMEOUT;
    std::chrono::milliseconds sendStallLimit_ = SEND_STALL_LIMIT;
    std::uint64_t sendWindow_ = SEND_WINDOW;
    std::chrono::milliseconds channelOpenDeadline_ = CHANNEL_OPEN_DEADLINE;
    std::size_t maxWaitingOffers_ = MAX_WAITING_OFFERS;
    std::size_t maxOffersPerSecond_ = MAX_OFFERS_PER_SECOND;

    Logger logger_;

  private:
    // Members and hooks set, no stack chosen and the loop not yet running.
    struct Unstarted {};
    WebRTCManager(LoggerCallback loggerCallback, DownloadCallback downloadCallback, Unstarted);

    struct Peer;
    struct CompletionEvent;
    struct StunChoice;
    struct Loop;
    class Sender;

    // `stack` empty: unavailable, for `reason`.
    void useStack(std::shared_ptr<detail::WebRTCStack> stack, const std::string& reason);
    void startLoop();
    // Asks the STUN servers in the background, when there is a choice.
    void chooseStunServer();
    bool onLoopThread() const;
    void appendLocalCandidate(const std::string& peerId, unsigned mlineIndex,
                              const std::string& mid, const std::string& line);
    void appendEndOfCandidates(const std::string& peerId);
    // Throws OfferRefusedError when no new transfer may start now; loop only.
    void admitOffer();
    // A new connection with its "filetransfer" channel, registered under a
    // new peer id; an extra stripe of `transfer` when that is given.
    std::shared_ptr<Peer> addConnection(const std::shared_ptr<Peer>& transfer);
    // Takes the peer out of every map and closes its connection, and those
    // of its extra stripes.
    void removePeer(const std::string& peerId);
    std::shared_ptr<Peer> findPeer(const std::string& peerId);
    // The peer a signalling post names; nothing, logged, when the post names
    // none ("Missing peerId in " + what) or an unknown one.
    std::shared_ptr<Peer> signalledPeer(const nlohmann::ordered_json& data, const std::string& what,
                                        const std::string& unknownText, LogLevel unknownLevel);

    LoggerCallback loggerCallback_;
    DownloadCallback downloadCallback_;
    std::function<void(const std::string&)> onContentChanged_;
    std::vector<std::string> iceServers_;
    std::shared_ptr<StunChoice> stunChoice_;
    // Set once, before `stackReady_`.
    std::shared_ptr<detail::WebRTCStack> stack_;
    std::promise<void> stackSet_;
    std::shared_future<void> stackReady_ = stackSet_.get_future().share();
    DownloadHooks hooks_;
    std::shared_ptr<TransferTracker> transferTracker_;

    // `peers` with each entry's candidate queue, `pcs` and
    // `downloadCompleteEvents`, shared with the request threads.
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Peer>> peers_;
    std::set<std::shared_ptr<detail::PeerConnection>> pcs_;
    std::map<std::string, std::shared_ptr<CompletionEvent>> downloadCompleteEvents_;
    // Every connection ever made, closed at the latest when the manager goes.
    std::vector<std::weak_ptr<detail::PeerConnection>> allConnections_;

    // When the offers of the last second were made; loop only.
    std::deque<std::chrono::steady_clock::time_point> recentOffers_;

    std::unique_ptr<Loop> loop_;
};

// A manager type: makes the manager of one share. Class hooks take one and
// answer a type derived from it.
using WebRTCManagerClass = std::function<std::unique_ptr<WebRTCManager>(
    WebRTCManager::LoggerCallback, WebRTCManager::DownloadCallback)>;

template <class Manager>
WebRTCManagerClass webRTCManagerClassOf() {
    return [](WebRTCManager::LoggerCallback logger, WebRTCManager::DownloadCallback download) {
        return std::unique_ptr<WebRTCManager>(
            std::make_unique<Manager>(std::move(logger), std::move(download)));
    };
}

// A type whose managers are made by `base`, then have their hooks replaced by
// what `derive` makes of the current ones.
WebRTCManagerClass deriveWebRTCManagerClass(
    WebRTCManagerClass base,
    std::function<WebRTCManager::DownloadHooks(WebRTCManager&, WebRTCManager::DownloadHooks)>
        derive);

}  // namespace pwg
