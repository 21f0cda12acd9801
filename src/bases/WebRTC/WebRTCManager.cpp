#include "bases/WebRTC/WebRTCManager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>
#include <thread>

#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Output.hpp"
#include "bases/Progress/Progress.hpp"
#include "bases/Progress/TransferTracker.hpp"
#include "bases/Kernel/Hex.hpp"
#include "bases/WebRTC/detail/StunServerChoice.hpp"
#include "bases/WebRTC/detail/WebRTCStack.hpp"

namespace pwg {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

namespace {

constexpr auto AWAIT = asio::as_tuple(asio::use_awaitable);

// 32 lower-case hex digits of a version-4 UUID without its dashes, from the
// system's secure random source (Boost.UUID's generator reads it): a peer id
// is what lets a request act on a transfer, so it must not be guessable from
// earlier ones.
std::string newPeerId() {
    const boost::uuids::uuid id = boost::uuids::random_generator()();
    return toHex(std::span<const std::uint8_t>(id.begin(), id.end()));
}

// A request's text as it may appear in a log line: anyone holding the link
// can post megabytes in one member.
std::string loggable(const std::string& text) {
    constexpr std::size_t LIMIT = 64;
    return text.size() <= LIMIT ? text : text.substr(0, LIMIT) + "...";
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::string textMember(const json& info, const char* name) {
    const auto it = info.find(name);
    if (it == info.end() || !it->is_string()) return "unknown";
    return it->get<std::string>();
}

// The "peerId" a request names; one that is not a text names no peer.
std::optional<std::string> peerIdOf(const json& data) {
    if (!data.is_object()) return std::nullopt;
    const auto it = data.find("peerId");
    if (it == data.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string requiredText(const json& data, const char* name) {
    const auto it = data.find(name);
    if (it == data.end() || !it->is_string())
        throw SignalError(std::string("Missing text member '") + name + "' in answer data");
    return it->get<std::string>();
}

// True when the candidate line's address is an IPv4 or IPv6 literal.
bool hasAddressLiteral(const std::string& line) {
    std::istringstream in(line);
    std::string address;
    for (int field = 0; field < 5; ++field)
        if (!(in >> address)) return false;
    in6_addr buffer{};
    return ::inet_pton(AF_INET, address.c_str(), &buffer) == 1 ||
           ::inet_pton(AF_INET6, address.c_str(), &buffer) == 1;
}

// Descriptors the process may still open; a large number when unknown.
long freeDescriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<long>::max();
    std::error_code ec;
    long open = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++open;
    if (ec) return std::numeric_limits<long>::max();
    return static_cast<long>(limit.rlim_cur) - open;
}

std::string exceptionText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

// ---- state ---------------------------------------------------------------

struct WebRTCManager::Loop {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
};

struct WebRTCManager::CompletionEvent {
    explicit CompletionEvent(asio::io_context& io) : timer(io) {}
    // Loop thread only: the page's notice arrives there and the sender waits there.
    void set() {
        isSet = true;
        timer.cancel();
    }
    bool isSet = false;
    asio::steady_timer timer;
};

struct WebRTCManager::Peer {
    Peer(std::string peerId, asio::io_context& io) : id(std::move(peerId)), wake(io) {}
    std::string id;
    std::shared_ptr<detail::PeerConnection> pc;
    std::optional<ClientInfo> clientInfo;
    std::deque<json> candidates;
    bool endOfCandidates = false;
    // Loop thread only. Answered once the page's description was set; opened
    // once the channel was; done sending once "EOF" went out.
    bool answered = false;
    bool opened = false;
    bool doneSending = false;
    bool endOfCandidatesDue = false;
    asio::steady_timer wake;  // cancelled when the channel's buffer fell low
    Clock::time_point created = Clock::now();
    // A striped transfer's first peer holds the other stripes; they are
    // marked extra, have no sender or completion event of their own and
    // wake the first peer's timer.
    std::vector<std::shared_ptr<Peer>> stripes;
    bool extra = false;
};

// Shared with the thread that asks the servers, which may outlive the
// manager while a name lookup takes its time.
struct WebRTCManager::StunChoice {
    std::mutex mutex;
    std::optional<std::string> chosen;
    std::atomic<bool> stop{false};
};

WebRTCManager::ClientInfo WebRTCManager::ClientInfo::fromJson(const json& info) {
    ClientInfo result;
    if (!info.is_object()) return result;
    result.browser = textMember(info, "browser");
    result.domain = textMember(info, "domain");
    result.protocol = textMember(info, "protocol");
    result.userAgent = textMember(info, "userAgent");
    if (const auto it = info.find("isLocalConnection"); it != info.end() && it->is_boolean())
        result.isLocalConnection = it->get<bool>();
    if (const auto it = info.find("detectedIp"); it != info.end() && it->is_string())
        result.detectedIp = it->get<std::string>();
    return result;
}

// ---- life ----------------------------------------------------------------

std::vector<std::string> WebRTCManager::defaultIceServers() {
    return {"stun:stun.l.google.com:19302", "stun:stun.cloudflare.com:3478",
            "stun:stun.nextcloud.com:443", "stun:stun.relay.metered.ca:80",
            "stun:stun.relay.metered.ca:443"};
}

namespace {

std::vector<std::string> configuredIceServers() {
    const char* value = std::getenv(WebRTCManager::STUN_SERVERS_ENV);
    if (!value) return WebRTCManager::defaultIceServers();
    std::vector<std::string> servers;
    std::istringstream in(value);
    std::string server;
    while (in >> server) servers.push_back(server);
    return servers;
}

}  // namespace

WebRTCManager::WebRTCManager(LoggerCallback loggerCallback, DownloadCallback downloadCallback,
                             Unstarted)
    : logger_(getLogger("WebRTC")),
      loggerCallback_(loggerCallback
                          ? std::move(loggerCallback)
                          : LoggerCallback([logger = logger_](const std::string& line) {
                                // Without a share to tell, the lines go to the log.
                                logger.info(line);
                            })),
      downloadCallback_(std::move(downloadCallback)),
      iceServers_(configuredIceServers()),
      stunChoice_(std::make_shared<StunChoice>()),
      loop_(std::make_unique<Loop>()) {
    hooks_.start = [this](std::uint64_t size) { _handleStartDownloadActions(size); };
    hooks_.post = [this](std::uint64_t size) { _handlePostDownloadActions(size); };
}

WebRTCManager::WebRTCManager(LoggerCallback loggerCallback, DownloadCallback downloadCallback)
    : WebRTCManager(std::move(loggerCallback), std::move(downloadCallback), Unstarted{}) {
    // The first load may take a second (GStreamer builds its plugin
    // registry); the server listens meanwhile. It is the loop's first work,
    // so every offer finds it done.
    asio::post(loop_->io, [this] {
        const auto& loaded = detail::processWebRTCStack();
        useStack(loaded.stack, loaded.reason);
        if (stack_) chooseStunServer();
    });
    startLoop();
}

WebRTCManager::WebRTCManager(LoggerCallback loggerCallback, DownloadCallback downloadCallback,
                             std::shared_ptr<detail::WebRTCStack> stack, const std::string& reason)
    : WebRTCManager(std::move(loggerCallback), std::move(downloadCallback), Unstarted{}) {
    useStack(std::move(stack), reason);
    if (stack_) chooseStunServer();
    startLoop();
}

void WebRTCManager::useStack(std::shared_ptr<detail::WebRTCStack> stack,
                             const std::string& reason) {
    stack_ = std::move(stack);
    if (!stack_) {
        // Said once per process: every share of it has the same stack.
        static std::once_flag warned;
        std::call_once(warned, [&] {
            logger_.warning("WebRTC is not available, downloads use HTTP only: " +
                            (reason.empty() ? std::string("no WebRTC stack") : reason));
        });
    }
    stackSet_.set_value();
}

void WebRTCManager::chooseStunServer() {
    if (iceServers_.size() < 2) return;
    // Detached: it touches only the shared choice, and a lookup that hangs
    // must not hold up the manager's end.
    std::thread([choice = stunChoice_, servers = iceServers_, logger = logger_] {
        const auto chosen = detail::firstAnsweringStunServer(servers, STUN_PROBE_WAIT, &choice->stop);
        if (choice->stop) return;
        if (chosen) {
            logger.info("STUN server " + *chosen + " answered; new connections use it");
            std::lock_guard lock(choice->mutex);
            choice->chosen = chosen;
        } else {
            logger.info("No STUN server answered; new connections use " + servers.front());
        }
    }).detach();
}

std::string WebRTCManager::stunServer() const {
    {
        std::lock_guard lock(stunChoice_->mutex);
        if (stunChoice_->chosen) return *stunChoice_->chosen;
    }
    return iceServers_.empty() ? std::string() : iceServers_.front();
}

void WebRTCManager::startLoop() {
    loop_->thread = std::thread([loop = loop_.get(), logger = logger_] {
        // A failure in one piece of work must not end the loop for all peers.
        while (true) {
            try {
                loop->io.run();
                return;
            } catch (const std::exception& e) {
                logger.exception("Error in the WebRTC loop: " + std::string(e.what()), e);
            }
        }
    });
}

WebRTCManager::~WebRTCManager() {
    stunChoice_->stop = true;
    if (!onLoopThread()) closeWebRTC();
    loop_->work.reset();
    loop_->io.stop();
    const bool fromLoop = onLoopThread();
    if (fromLoop)
        loop_->thread.detach();
    else if (loop_->thread.joinable())
        loop_->thread.join();
    // Connections still held by unfinished senders stop delivering events
    // before the loop that would receive them goes.
    std::vector<std::shared_ptr<detail::PeerConnection>> connections;
    {
        std::lock_guard lock(mutex_);
        for (const auto& weak : allConnections_)
            if (auto pc = weak.lock()) connections.push_back(pc);
        // Their timers belong to the loop and go before it.
        peers_.clear();
        pcs_.clear();
        downloadCompleteEvents_.clear();
    }
    for (const auto& pc : connections) {
        try {
            pc->close();
        } catch (const std::exception&) {
        }
    }
    // Destroyed from a piece of its own work, the loop is still running
    // this very code: it is left to the end of the process instead.
    if (fromLoop)
        static_cast<void>(loop_.release());
    else
        loop_.reset();
}

bool WebRTCManager::available() const {
    stackReady_.wait();
    return stack_ != nullptr;
}

bool WebRTCManager::onLoopThread() const {
    return loop_ && loop_->thread.get_id() == std::this_thread::get_id();
}

// ---- handing work to the loop ------------------------------------------

json WebRTCManager::runAsync(const Operation& operation, std::chrono::milliseconds timeout) {
    try {
        // On the loop itself waiting would only wait for ourselves.
        if (onLoopThread()) return operation();

        struct Task {
            std::mutex mutex;
            bool started = false;
            bool abandoned = false;
            std::promise<json> result;
        };
        auto task = std::make_shared<Task>();
        auto future = task->result.get_future();
        asio::post(loop_->io, [task, operation] {
            {
                std::lock_guard lock(task->mutex);
                // The caller gave up before its turn came; what it handed
                // over may no longer exist.
                if (task->abandoned) return;
                task->started = true;
            }
            try {
                task->result.set_value(operation());
            } catch (...) {
                task->result.set_exception(std::current_exception());
            }
        });
        if (future.wait_for(timeout) != std::future_status::ready) {
            std::lock_guard lock(task->mutex);
            task->abandoned = true;
            const auto seconds = std::chrono::duration<double>(timeout).count();
            std::ostringstream text;
            text << "Operation timed out after " << seconds << " seconds";
            throw TimeoutError(text.str());
        }
        return future.get();
    } catch (const SignalError& e) {
        // A malformed request or a refused offer is no fault of the program.
        logger_.warning("Error in runAsync: " + std::string(e.what()));
        throw;
    } catch (const OfferRefusedError& e) {
        logger_.warning("Error in runAsync: " + std::string(e.what()));
        throw;
    } catch (const std::exception& e) {
        logger_.exception("Error in runAsync: " + std::string(e.what()), e);
        throw;
    }
}

json WebRTCManager::parseSignalBody(const std::string& text) {
    if (text.empty()) return json::object();
    try {
        // Stops at the first level too deep, before building it: a body of
        // brackets nested thousands deep must cost neither stack nor memory.
        return json::parse(text, [](int depth, json::parse_event_t, json&) {
            if (depth >= MAX_SIGNAL_DEPTH)
                throw SignalError("Request body nested deeper than " +
                                  std::to_string(MAX_SIGNAL_DEPTH) + " levels");
            return true;
        });
    } catch (const json::exception& e) {
        throw JsonDecodeError(std::string("Request body is not JSON: ") + e.what());
    }
}

void WebRTCManager::closeWebRTC() {
    try {
        if (onLoopThread()) {
            // A download counted on the loop may end the share; the loop
            // shuts its peers down itself rather than wait for itself.
            shutdownWebRTC();
            return;
        }
        runAsync(
            [this] {
                shutdownWebRTC();
                return json();
            },
            CLOSE_TIMEOUT);
    } catch (const std::exception& e) {
        logger_.exception("Error closing WebRTC connections: " + std::string(e.what()), e);
    }
}

void WebRTCManager::shutdownWebRTC() {
    std::vector<std::shared_ptr<Peer>> peers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, peer] : peers_)
            if (peer->pc) peers.push_back(peer);
        peers_.clear();
        pcs_.clear();
        downloadCompleteEvents_.clear();
    }
    // A browser mid-transfer is told at once: "ERROR", then the channel's
    // closing, rather than a stalled bar until its own time-out.
    for (const auto& peer : peers) {
        if (!peer->opened || peer->doneSending) continue;
        try {
            peer->pc->sendText("ERROR");
        } catch (const std::exception& e) {
            logger_.debug("Could not tell peer " + peer->id + " of the shutdown: " + e.what());
        }
    }
    // Each close may take a moment; together they take the longest one.
    std::vector<std::thread> closers;
    for (const auto& peer : peers) {
        closers.emplace_back([pc = peer->pc, farewell = peer->opened] {
            try {
                if (farewell) {
                    pc->closeChannel();
                    const auto deadline = Clock::now() + FAREWELL_LIMIT;
                    while (pc->channelState() != "closed" && Clock::now() < deadline)
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                pc->close();
            } catch (const std::exception&) {
            }
        });
    }
    for (auto& closer : closers) closer.join();
}

// ---- peers -----------------------------------------------------------

std::shared_ptr<WebRTCManager::Peer> WebRTCManager::findPeer(const std::string& peerId) {
    std::lock_guard lock(mutex_);
    const auto it = peers_.find(peerId);
    return it == peers_.end() ? nullptr : it->second;
}

std::shared_ptr<WebRTCManager::Peer> WebRTCManager::signalledPeer(const json& data,
                                                                  const std::string& what,
                                                                  const std::string& unknownText,
                                                                  LogLevel unknownLevel) {
    const auto peerId = peerIdOf(data);
    if (!peerId) {
        logger_.debug("Missing peerId in " + what);
        return nullptr;
    }
    auto peer = findPeer(*peerId);
    if (!peer) logger_.log(unknownLevel, unknownText + loggable(*peerId));
    return peer;
}

void WebRTCManager::removePeer(const std::string& peerId) {
    std::vector<std::shared_ptr<detail::PeerConnection>> connections;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = peers_.find(peerId); it != peers_.end()) {
            const auto peer = it->second;
            peers_.erase(it);
            connections.push_back(peer->pc);
            for (const auto& stripe : peer->stripes) {
                peers_.erase(stripe->id);
                connections.push_back(stripe->pc);
            }
        }
        for (const auto& pc : connections) pcs_.erase(pc);
        downloadCompleteEvents_.erase(peerId);
    }
    for (const auto& pc : connections)
        if (pc) pc->close();
}

void WebRTCManager::appendLocalCandidate(const std::string& peerId, unsigned mlineIndex,
                                         const std::string& mid, const std::string& line) {
    const auto candidate = detail::shortCandidateLine(line);
    if (!candidate) {
        logger_.debug("Ignoring a local candidate that cannot be read: " + line);
        return;
    }
    std::lock_guard lock(mutex_);
    const auto it = peers_.find(peerId);
    if (it == peers_.end() || it->second->endOfCandidates) return;
    it->second->candidates.push_back(
        json{{"candidate", *candidate}, {"sdpMid", mid}, {"sdpMLineIndex", mlineIndex}});
}

void WebRTCManager::appendEndOfCandidates(const std::string& peerId) {
    const auto peer = findPeer(peerId);
    if (!peer || peer->endOfCandidatesDue || !peer->pc->gatheringComplete()) return;
    peer->endOfCandidatesDue = true;
    // Candidates the stack announces late are queued on the loop by now;
    // the marker goes behind them.
    try {
        peer->pc->waitForPendingEvents();
    } catch (const std::exception& e) {
        logger_.debug("Waiting for the last candidates of " + peerId + ": " + e.what());
    }
    asio::post(loop_->io, [this, peer] {
        std::lock_guard lock(mutex_);
        if (peer->endOfCandidates) return;
        peer->endOfCandidates = true;
        peer->candidates.push_back(json{{"candidate", "end-of-candidates"}});
    });
}

std::optional<json> WebRTCManager::getCandidates(const std::string& peerId) {
    std::lock_guard lock(mutex_);
    const auto it = peers_.find(peerId);
    if (it == peers_.end()) throw KeyError("Unknown peer");
    auto& queue = it->second->candidates;
    if (queue.empty()) return std::nullopt;
    json candidate = std::move(queue.front());
    queue.pop_front();
    return candidate;
}

// ---- the sender --------------------------------------------------------

class WebRTCManager::Sender {
  public:
    Sender(WebRTCManager& manager, std::shared_ptr<Peer> peer,
           std::shared_ptr<ShareContent> content, SizeFormatter getSizeFunc)
        : manager_(manager),
          peer_(std::move(peer)),
          content_(std::move(content)),
          fileSize_(content_->size()),
          getSizeFunc_(std::move(getSizeFunc)) {
        lanes_.push_back({peer_});
        for (const auto& stripe : peer_->stripes) lanes_.push_back({stripe});
    }

    asio::awaitable<void> run() {
        if (!co_await waitForOpenChannel()) co_return;

        const auto entry = manager_.findPeer(peer_->id);
        if (!entry) throw RuntimeError("Invalid peer: " + peer_->id);
        const auto clientInfo = entry->clientInfo;
        if (clientInfo)
            manager_.logger_.info("Starting file transfer for " + clientInfo->browser +
                                  " browser on " + clientInfo->domain);
        else
            manager_.logger_.info("Starting file transfer (client info not yet available)");

        try {
            manager_.hooks_.start(fileSize_);
        } catch (const PermissionError& e) {
            manager_.logger_.error("File transfer validation failed: " + std::string(e.what()));
            // Nothing will be sent; the page is not left waiting on an open channel.
            manager_.removePeer(peer_->id);
            co_return;
        }

        std::exception_ptr failure;
        try {
            co_await transfer(clientInfo);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) co_return;

        try {
            std::rethrow_exception(failure);
        } catch (const ContentChangedError& e) {
            // The sharer's doing, not a fault: the server tells them and ends the share.
            if (manager_.onContentChanged_) manager_.onContentChanged_(e.what());
        } catch (...) {
            manager_.logger_.exception("Error sending file: " + exceptionText(failure), failure);
        }
        // Whatever still hears is told at once: "ERROR", then the channel's
        // closing behind what was sent, so the page turns to the link now
        // rather than at its own time-out. The connections go once the
        // closings went out, or after FAREWELL_LIMIT.
        std::vector<std::shared_ptr<Peer>> told;
        for (const auto& lane : lanes_) {
            if (!lane.peer->opened || lane.peer->pc->channelState() != "open") continue;
            try {
                lane.peer->pc->sendText("ERROR");
                lane.peer->pc->closeChannel();
                told.push_back(lane.peer);
            } catch (const std::exception& e) {
                manager_.logger_.debug("Could not send the error message: " +
                                       std::string(e.what()));
            }
        }
        const auto deadline = Clock::now() + FAREWELL_LIMIT;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (Clock::now() < deadline &&
               std::any_of(told.begin(), told.end(), [](const std::shared_ptr<Peer>& peer) {
                   return peer->pc->channelState() != "closed";
               })) {
            timer.expires_after(CHANNEL_POLL_INTERVAL);
            co_await timer.async_wait(AWAIT);
        }
        manager_.removePeer(peer_->id);
    }

  private:
    // True once the channel is open; false when the peer went away first.
    asio::awaitable<bool> waitForOpenChannel() {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (true) {
            const auto channel = peer_->pc->channelState();
            if (channel == "open") {
                peer_->opened = true;
                co_return true;
            }
            const auto connection = peer_->pc->connectionState();
            if (!manager_.findPeer(peer_->id) || channel == "closed" || connection == "failed" ||
                connection == "closed") {
                manager_.logger_.debug("Peer " + peer_->id + " ended before its channel opened");
                manager_.removePeer(peer_->id);
                co_return false;
            }
            if (Clock::now() - peer_->created >= manager_.channelOpenDeadline_) {
                manager_.logger_.info(std::string(peer_->answered ? "No connection" : "No answer") +
                                      " for peer " + peer_->id + " in time, dropping it");
                manager_.removePeer(peer_->id);
                co_return false;
            }
            timer.expires_after(CHANNEL_POLL_INTERVAL);
            co_await timer.async_wait(AWAIT);
        }
    }

    // One connection the file's chunks go out on: the transfer's own, or
    // one of its extra stripes.
    struct Lane {
        std::shared_ptr<Peer> peer;
        std::uint64_t queued = 0;  // bytes ever handed to its channel
        std::uint64_t lastAmount = 0;
        bool used = false;
        bool dead = false;  // an extra stripe that never opened
    };

    // A chunk still in a lane's buffer: it left once the lane has let go of
    // `queuedUpTo` bytes.
    struct InFlight {
        std::uint64_t offset;
        std::size_t lane;
        std::uint64_t queuedUpTo;
    };

    // The lane that takes a `count`-byte message for `offset` next: an open
    // one whose buffer has room within its part of the send window (an
    // empty buffer always has), the emptiest of those. Striped, a message
    // also waits while it would run more than the whole window ahead of the
    // oldest chunk still in a buffer: the page holds what came early until
    // the gap before it is filled. The connections' states are asked only
    // for stripes not yet open and before a wait, not for every chunk. The
    // low event of any stripe wakes the wait; the poll watches the
    // connections and stands in for an event that came early.
    asio::awaitable<std::size_t> waitForLane(std::size_t count, std::uint64_t offset) {
        const auto window = laneWindow_;
        const std::uint64_t lead = window * lanes_.size();
        auto lastProgress = Clock::now();
        while (true) {
            std::optional<std::size_t> best;
            std::uint64_t bestAmount = 0;
            for (std::size_t i = 0; i < lanes_.size(); ++i) {
                auto& lane = lanes_[i];
                if (lane.dead) continue;
                if (!lane.peer->opened) {
                    if (lane.peer->pc->channelState() != "open") continue;
                    lane.peer->opened = true;
                }
                const auto amount = lane.peer->pc->bufferedAmount();
                if (amount < lane.lastAmount) lastProgress = Clock::now();
                lane.lastAmount = amount;
                if (amount != 0 && amount + count > window) continue;
                if (!best || amount < bestAmount) {
                    best = i;
                    bestAmount = amount;
                }
            }
            while (!inFlight_.empty()) {
                const auto& oldest = inFlight_.front();
                const auto& lane = lanes_[oldest.lane];
                if (lane.queued - lane.lastAmount < oldest.queuedUpTo) break;
                inFlight_.pop_front();
            }
            const auto oldestOffset = inFlight_.empty() ? offset : inFlight_.front().offset;
            if (best && offset + count - oldestOffset <= lead) co_return *best;

            checkLanes();
            if (Clock::now() - lastProgress >= manager_.sendStallLimit_)
                throw TimeoutError("The recipient took no data for " +
                                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                      manager_.sendStallLimit_)
                                                      .count()) +
                                   " seconds");
            peer_->wake.expires_after(CHANNEL_POLL_INTERVAL);
            co_await peer_->wake.async_wait(AWAIT);
        }
    }

    // Throws when the transfer's own connection or a stripe that carried
    // data is closed or failed: bytes handed to it are lost to the page. An
    // extra stripe that broke before it carried anything is left out.
    void checkLanes() {
        for (std::size_t i = 0; i < lanes_.size(); ++i) {
            auto& lane = lanes_[i];
            if (lane.dead) continue;
            const auto connection = lane.peer->pc->connectionState();
            const auto channel = lane.peer->pc->channelState();
            const bool failed = connection == "failed" || connection == "closed";
            const bool closed = channel == "closing" || channel == "closed";
            if (lane.used || i == 0) {
                if (failed) throw ConnectionError("The peer connection is " + connection);
                if (channel != "open") throw ConnectionError("The data channel closed");
            } else if (failed || closed) {
                lane.dead = true;
                manager_.logger_.debug("Stripe " + lane.peer->id + " of peer " + peer_->id +
                                       " did not open; the others carry the file");
            }
        }
    }

    asio::awaitable<void> pause(std::chrono::milliseconds duration) {
        asio::steady_timer timer(co_await asio::this_coro::executor, duration);
        co_await timer.async_wait(AWAIT);
    }

    asio::awaitable<void> transfer(const std::optional<ClientInfo>& clientInfo) {
        // The stripes share the send window: what one peer holds stays the
        // same, and so does how long "ERROR" waits behind the data when the
        // share ends. The low event fires once a whole chunk fits in a
        // stripe's part again.
        laneWindow_ = lanes_.size() > 1 ? std::max<std::uint64_t>(
                                              2 * CHUNK_SIZE, manager_.sendWindow_ / lanes_.size())
                                        : manager_.sendWindow_;
        const auto window = laneWindow_;
        for (const auto& lane : lanes_)
            lane.peer->pc->setBufferedAmountLowThreshold(window > CHUNK_SIZE ? window - CHUNK_SIZE
                                                                             : 0);
        // A striped message is one chunk in all, its offset included: the
        // page's browser takes no larger messages.
        const bool striped = lanes_.size() > 1;
        const std::size_t header = striped ? STRIPE_HEADER : 0;
        const std::size_t payload = CHUNK_SIZE - header;

        pwg::SizeFormatter formatter;
        if (getSizeFunc_)
            formatter = [format = getSizeFunc_](std::int64_t bytes) {
                return format(static_cast<std::uint64_t>(bytes));
            };
        // The server's tracker numbers the transfer and pools the bytes it
        // delivers with the link's transfers; a manager without one keeps a
        // line of its own.
        std::unique_ptr<Transfer> tracked;
        std::optional<Progress> progress;
        if (manager_.transferTracker_)
            tracked = manager_.transferTracker_->begin(TransferRoute::DIRECT, fileSize_);
        else
            progress.emplace(static_cast<std::int64_t>(fileSize_), formatter,
                             manager_.loggerCallback_, 2.0, false);

        const bool throttle = clientInfo && clientInfo->isLocalConnection &&
                              (clientInfo->browser == "edge" || clientInfo->browser == "chrome");
        std::vector<std::uint8_t> chunk(CHUNK_SIZE);
        std::uint64_t sent = 0;
        std::exception_ptr cutOff;
        try {
            while (true) {
                const auto count = content_->read(
                    sent, std::span<char>(reinterpret_cast<char*>(chunk.data() + header), payload));
                if (count == 0) break;
                const auto index = co_await waitForLane(header + count, sent);
                auto& lane = lanes_[index];
                for (std::size_t i = 0; i < header; ++i)
                    chunk[i] = static_cast<std::uint8_t>(sent >> (8 * (header - 1 - i)));
                lane.peer->pc->sendBinary(chunk.data(), header + count);
                lane.used = true;
                lane.queued += header + count;
                if (striped) inFlight_.push_back({sent, index, lane.queued});
                sent += count;
                if (throttle) co_await pause(CHROMIUM_LOCAL_PAUSE);
                if (tracked)
                    tracked->sent(count);
                else
                    progress->update(static_cast<std::int64_t>(sent), false, "P2P direct");
            }
        } catch (...) {
            cutOff = std::current_exception();
        }
        if (cutOff) {
            // What arrived directly may be the part the page's HTTP fall-back
            // did not fetch: together they can make the download.
            if (tracked && tracked->interrupted() && manager_.downloadCallback_)
                manager_.downloadCallback_();
            std::rethrow_exception(cutOff);
        }
        for (auto& lane : lanes_) {
            if (lane.used || &lane == &lanes_.front()) lane.peer->pc->sendText("EOF");
            lane.peer->doneSending = true;
        }
        if (striped)
            manager_.logger_.info(
                "Peer " + peer_->id + " sent on " +
                std::to_string(std::count_if(lanes_.begin(), lanes_.end(),
                                             [](const Lane& lane) { return lane.used; })) +
                " of " + std::to_string(lanes_.size()) + " stripes");
        // The download itself is counted by the post hook, after the page's notice.
        if (tracked)
            static_cast<void>(tracked->finished());
        else
            progress->update(static_cast<std::int64_t>(sent), true, "P2P direct");

        std::string size;
        if (getSizeFunc_) {
            size = getSizeFunc_(sent);
        } else {
            char text[64];
            std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(sent) / 1048576.0);
            size = text;
        }
        manager_.loggerCallback_("Finish transfer " + size + " for [#" + peer_->id.substr(0, 5) +
                                 "], please wait for the recipient to finish downloading before "
                                 "you close the application..\n");

        std::shared_ptr<CompletionEvent> event;
        {
            std::lock_guard lock(manager_.mutex_);
            if (const auto it = manager_.downloadCompleteEvents_.find(peer_->id);
                it != manager_.downloadCompleteEvents_.end())
                event = it->second;
        }
        if (event) {
            // The timer waits on the loop without holding it up; the page's
            // notice cancels it.
            if (!event->isSet) {
                event->timer.expires_after(manager_.completionTimeout_);
                co_await event->timer.async_wait(AWAIT);
            }
            if (!event->isSet)
                manager_.logger_.warning("Timeout waiting for browser completion signal for peer " +
                                         peer_->id + ", proceeding with cleanup");
        } else {
            manager_.logger_.error("No completion event found for peer " + peer_->id +
                                   ", falling back to 5 second delay");
            co_await pause(MISSING_EVENT_DELAY);
        }

        manager_.removePeer(peer_->id);
        manager_.hooks_.post(sent);
    }

    WebRTCManager& manager_;
    std::shared_ptr<Peer> peer_;
    std::vector<Lane> lanes_;
    std::uint64_t laneWindow_ = SEND_WINDOW;
    std::deque<InFlight> inFlight_;
    std::shared_ptr<ShareContent> content_;
    std::uint64_t fileSize_;
    SizeFormatter getSizeFunc_;
};

// ---- loop operations ---------------------------------------------------

json WebRTCManager::createOffer(std::shared_ptr<ShareContent> content,
                                const SizeFormatter& getSizeFunc,
                                const std::optional<std::string>& browserHint,
                                std::size_t stripes) {
    if (!available()) throw RuntimeError("WebRTC is not available");
    admitOffer();

    const auto peer = addConnection(nullptr);
    const std::string peerId = peer->id;
    try {
        // Each stripe takes descriptors of its own (about ten, well within
        // the headroom); a transfer makes do with one connection rather than
        // leave the process short.
        const auto wanted = std::clamp<std::size_t>(stripes, 1, MAX_STRIPES);
        if (wanted > 1 && freeDescriptors() >= 2 * DESCRIPTOR_HEADROOM)
            while (peer->stripes.size() + 1 < wanted) peer->stripes.push_back(addConnection(peer));

        if (browserHint && !browserHint->empty()) {
            // The stack has no way to pass a browser family to its DTLS
            // transport; with a transport the hint is simply not needed.
            if (!peer->pc->hasSctpTransport())
                logger_.warning("Browser hint '" + *browserHint +
                                "' provided but SCTP transport not available for peer " + peerId);
        }

        auto sender = std::make_shared<Sender>(*this, peer, std::move(content), getSizeFunc);
        asio::co_spawn(
            loop_->io, [sender]() { return sender->run(); },
            [this, peerId](std::exception_ptr error) {
                if (error)
                    logger_.exception(
                        "Sender task for peer " + peerId + " failed: " + exceptionText(error),
                        error);
            });

        json offer{{"type", "offer"}, {"sdp", peer->pc->createOffer()}, {"peerId", peerId}};
        if (!peer->stripes.empty()) {
            json parts = json::array();
            parts.push_back(offer);
            for (const auto& stripe : peer->stripes)
                parts.push_back(json{
                    {"type", "offer"}, {"sdp", stripe->pc->createOffer()}, {"peerId", stripe->id}});
            offer["stripes"] = std::move(parts);
            logger_.info("Offer for peer " + peerId + " in " +
                         std::to_string(peer->stripes.size() + 1) + " stripes");
        }
        return offer;
    } catch (...) {
        removePeer(peerId);
        throw;
    }
}

std::shared_ptr<WebRTCManager::Peer> WebRTCManager::addConnection(
    const std::shared_ptr<Peer>& transfer) {
    auto peer = std::make_shared<Peer>(newPeerId(), loop_->io);
    const std::string peerId = peer->id;
    peer->extra = transfer != nullptr;

    // The stack calls these on its own threads; they only queue work here.
    detail::PeerEvents events;
    asio::io_context& io = loop_->io;
    events.localCandidate = [this, &io, peerId](unsigned mline, const std::string& mid,
                                                const std::string& line) {
        asio::post(io, [this, peerId, mline, mid, line] {
            appendLocalCandidate(peerId, mline, mid, line);
        });
    };
    events.gatheringStateChanged = [this, &io, peerId] {
        asio::post(io, [this, peerId] { appendEndOfCandidates(peerId); });
    };
    // The sender waits on its transfer's first peer, whichever stripe
    // made room.
    std::weak_ptr<Peer> waiting = transfer ? transfer : peer;
    events.bufferedAmountLow = [&io, waiting] {
        asio::post(io, [waiting] {
            if (const auto peer = waiting.lock()) peer->wake.cancel();
        });
    };

    peer->pc = stack_->createPeerConnection(stunServer(), std::move(events));
    {
        std::lock_guard lock(mutex_);
        pcs_.insert(peer->pc);
        peers_[peerId] = peer;
        if (!transfer)
            downloadCompleteEvents_[peerId] = std::make_shared<CompletionEvent>(loop_->io);
        std::erase_if(allConnections_, [](const auto& weak) { return weak.expired(); });
        allConnections_.push_back(peer->pc);
    }
    try {
        peer->pc->createDataChannel("filetransfer", true);
    } catch (...) {
        removePeer(peerId);
        throw;
    }
    return peer;
}

void WebRTCManager::admitOffer() {
    const auto now = Clock::now();
    while (!recentOffers_.empty() && now - recentOffers_.front() >= std::chrono::seconds(1))
        recentOffers_.pop_front();
    if (recentOffers_.size() >= maxOffersPerSecond_)
        throw OfferRefusedError("Too many offers within one second");
    std::size_t waiting = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, peer] : peers_)
            if (!peer->opened && !peer->extra) ++waiting;
    }
    if (waiting >= maxWaitingOffers_)
        throw OfferRefusedError("Too many offers waiting for their connection");
    if (freeDescriptors() < DESCRIPTOR_HEADROOM)
        throw OfferRefusedError("Too few free file descriptors for a new connection");
    recentOffers_.push_back(now);
}

std::string WebRTCManager::setAnswer(const json& data) {
    const auto peer =
        signalledPeer(data, "answer data", "setAnswer: Unknown peerId: ", LogLevel::DEBUG);
    if (!peer) return "skip";
    if (peer->answered) {
        logger_.debug("setAnswer: peer " + peer->id + " was already answered");
        return "skip";
    }
    const auto infoIt = data.find("clientInfo");
    const ClientInfo info = ClientInfo::fromJson(infoIt == data.end() ? json::object() : *infoIt);
    {
        std::lock_guard lock(mutex_);
        peer->clientInfo = info;
    }
    logger_.info("Client info for peer " + peer->id + ": " + loggable(info.browser) + " on " +
                 loggable(info.domain) + " (" + (info.isLocalConnection ? "Local" : "Remote") + ")");
    const auto type = requiredText(data, "type");
    const auto sdp = requiredText(data, "sdp");
    try {
        peer->pc->setRemoteDescription(type, sdp);
    } catch (const ValueError& e) {
        throw SignalError(e.what());
    }
    // Only now: a garbage answer leaves the peer waiting for a good one, and
    // its deadline still runs.
    peer->answered = true;
    return "OK";
}

std::string WebRTCManager::addCandidate(const json& data) {
    const auto peer =
        signalledPeer(data, "candidate data", "addCandidate: Unknown peerId: ", LogLevel::WARNING);
    if (!peer) return "skip";
    const auto state = peer->pc->connectionState();
    if (state == "closed" || state == "failed") return "skip";

    const auto it = data.find("candidate");
    if (it == data.end() || !it->is_string()) return "skip";
    const std::string text = trimmed(it->get<std::string>());
    if (text.empty() || text == "end-of-candidates") return "skip";

    std::string line = text;
    if (line.rfind("a=", 0) == 0) line.erase(0, 2);
    if (line.rfind("candidate:", 0) != 0) line = "candidate:" + line;
    if (!detail::shortCandidateLine(line)) throw SignalError("Invalid ICE candidate: " + loggable(text));
    if (!hasAddressLiteral(line)) {
        // A name would have the stack look it up: a stranger's names reach
        // the sharer's resolver, and after looking up a browser's mDNS name
        // the stack keeps the connection's ICE agent (a thread, sockets) for
        // good. The connection forms without it, through the candidates the
        // browser's checks reveal.
        logger_.debug("Ignoring candidate with a host name for peer " + peer->id + ": " +
                      loggable(text));
        return "skip";
    }

    std::optional<std::string> mid;
    if (const auto m = data.find("sdpMid"); m != data.end() && m->is_string())
        mid = m->get<std::string>();
    std::optional<unsigned> mlineIndex;
    if (const auto m = data.find("sdpMLineIndex");
        m != data.end() && m->is_number_unsigned() && m->get<std::uint64_t>() <= 0xffff)
        mlineIndex = m->get<unsigned>();

    try {
        peer->pc->addRemoteCandidate(mlineIndex, mid, line);
    } catch (const detail::NoRemoteDescriptionError&) {
        logger_.warning("Candidate for peer " + peer->id +
                        " arrived before its remote description and was dropped");
    }
    return "OK";
}

std::string WebRTCManager::notifyDownloadComplete(const json& data) {
    const auto peer = signalledPeer(data, "download complete notification",
                                    "notifyDownloadComplete: Unknown peerId: ", LogLevel::DEBUG);
    if (!peer) return "skip";
    std::shared_ptr<CompletionEvent> event;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = downloadCompleteEvents_.find(peer->id);
            it != downloadCompleteEvents_.end())
            event = it->second;
    }
    if (event) event->set();
    return "OK";
}

bool WebRTCManager::dropUnconnectedPeer(const std::string& peerId) {
    const auto peer = findPeer(peerId);
    if (!peer || peer->extra || peer->opened || peer->pc->channelState() == "open") return false;
    logger_.info("Peer " + peer->id + " switched to the link before its channel opened");
    removePeer(peer->id);
    return true;
}

// ---- hooks -------------------------------------------------------------

void WebRTCManager::_handleStartDownloadActions(std::uint64_t /*size*/) {}

void WebRTCManager::_handlePostDownloadActions(std::uint64_t /*size*/) {
    if (downloadCallback_) downloadCallback_();
}

WebRTCManagerClass deriveWebRTCManagerClass(
    WebRTCManagerClass base,
    std::function<WebRTCManager::DownloadHooks(WebRTCManager&, WebRTCManager::DownloadHooks)>
        derive) {
    return [base = std::move(base), derive = std::move(derive)](
               WebRTCManager::LoggerCallback logger, WebRTCManager::DownloadCallback download) {
        auto manager = base(std::move(logger), std::move(download));
        manager->hooks() = derive(*manager, manager->hooks());
        return manager;
    };
}

}  // namespace pwg
