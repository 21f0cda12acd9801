#pragma once
// The local HTTP server of one share: listens on 127.0.0.1 only, answers every
// connection on a thread of its own with a fresh handler, counts completed
// downloads (HTTP and WebRTC alike) and stops at the download limit, at the
// time-out, when a handler asks for it, or on shutdown().
//
// The download limit and the time-out end the share gently: from then on it
// takes no new transfers (410 Gone), waits for the transfers in flight, and
// only then stops. Ctrl+C and shutdown() stop at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "bases/Kernel/Logger.hpp"
#include "bases/Progress/TransferTracker.hpp"
#include "bases/Server/DownloadHandler.hpp"
#include "bases/Server/ServerOptions.hpp"
#include "bases/Server/detail/WaitingRoom.hpp"
#include "bases/WebRTC/WebRTCManager.hpp"

namespace pwg {

class Server : public std::enable_shared_from_this<Server> {
  public:
    static constexpr int LISTEN_BACKLOG = 5;
    static constexpr double POLL_INTERVAL = 0.5;
    // Connections answered at the same time, each on a thread of its own;
    // a request beyond them gets 503.
    static constexpr int MAX_CONNECTIONS = 64;
    // Connections that may wait for their request at the same time, costing
    // a descriptor each and no thread; beyond them the oldest is dropped.
    static constexpr std::size_t MAX_WAITING_CONNECTIONS = 256;
    // Time a connection has to send its request head, and then each part of its body.
    static constexpr std::chrono::seconds REQUEST_TIMEOUT{5};
    // A recipient that takes no byte for this long has gone.
    static constexpr std::chrono::seconds SEND_STALL_LIMIT{30};

    // Stores the options, creates the WebRTC manager, then binds and listens;
    // a port that cannot be bound fails here with an OSError.
    explicit Server(ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves until shutdown, then prints the share's summary line; raises an
    // Error when a handler set `error`.
    void start();
    // The accept loop; looks for a shutdown request every `pollInterval` seconds
    // and ends with UserInterrupt on Ctrl+C.
    void serve_forever(double pollInterval = POLL_INTERVAL);
    // Counts one completed download; the call that reaches the limit prints the
    // limit message and ends the share (endShare).
    void doAfterDownload();
    // No new transfers from now on; the server stops once the transfers in
    // flight are over, and says how many it waits for.
    void endShare();
    // The share takes no new transfers: its limit or its time-out was reached.
    bool ending() const { return ending_.load(); }
    // The shared content is no longer what was announced (`why`: the
    // sharer's line). No transfer starts from now on, the share ends once
    // those in flight have stopped, and start() then raises a
    // ContentChangedError with the line. Only the first call counts.
    void contentChanged(const std::string& why);
    // The line of contentChanged(), once it was called.
    std::optional<std::string> contentChange() const;
    // Sets `stop`, closes the WebRTC connections, ends the accept loop and waits
    // for it. Safe to call repeatedly and from any thread but the accept loop's.
    void shutdown();
    // Logs a failure of one connection; the server goes on.
    void handle_error(const boost::asio::ip::tcp::endpoint& clientAddress,
                      const std::exception_ptr& error);

    const ServerOptions& options() const { return options_; }
    // What the share offers.
    ShareContent& content() const { return *options_.content; }
    const std::shared_ptr<ShareContent>& sharedContent() const { return options_.content; }
    const std::string& uid() const { return options_.uid; }
    const std::string& domain() const { return options_.domain; }
    // The file's SHA-256 once computed (it is computed beside the server).
    void setFileSha256(std::string sha256);
    std::optional<std::string> fileSha256() const;
    // What the page tells the recipient before they click: the digest, the
    // downloads left (null: no limit), the end of the share in milliseconds
    // since the epoch (null: no time-out), whether it takes no more, and the
    // user name of a protected link.
    nlohmann::ordered_json shareInfo() const;

    int maxDownloads() const { return options_.maxDownloads; }
    int timeout() const { return options_.timeout; }
    const std::optional<std::string>& authUser() const { return options_.authUser; }
    const std::optional<std::string>& authPassword() const { return options_.authPassword; }
    bool enableWebRTC() const { return options_.enableWebRTC; }
    int downloadCount() const;
    std::chrono::system_clock::time_point startTime() const { return startTime_; }
    WebRTCManager& webRTC() const { return *webRTC_; }
    // Every transfer of the file, HTTP and direct: numbering, progress lines,
    // download coverage and the summary.
    TransferTracker& transfers() const { return *transfers_; }
    std::uint16_t port() const { return port_; }

    bool stop() const { return stop_.load(); }
    void setStop() { stop_.store(true); }
    bool error() const { return error_.load(); }
    void setError() { error_.store(true); }

    // Records a debug-log session id; true the first time the id is seen.
    bool markDebugSession(const std::string& sessionId);

    // Connections being answered now.
    int activeConnections() const { return activeConnections_.load(); }

  private:
    // Takes every connection waiting in the listen queue into the waiting room.
    void acceptAll(detail::WaitingRoom& room);
    // Gives a connection whose request has arrived a thread and a handler,
    // or 503 when MAX_CONNECTIONS are being answered.
    void dispatch(detail::PendingConnection connection);
    void timeoutLoop(double pollInterval);
    void wake();

    ServerOptions options_;
    std::chrono::system_clock::time_point startTime_;
    std::shared_ptr<TransferTracker> transfers_;
    std::unique_ptr<WebRTCManager> webRTC_;
    Logger logger_;

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    int wakeFd_ = -1;

    mutable std::mutex countMutex_;
    int downloadCount_ = 0;
    bool limitReached_ = false;

    std::atomic<bool> stop_{false};
    std::atomic<bool> error_{false};
    std::atomic<bool> ending_{false};
    // Why the share ends ("limit", "timeout"), for the event stream; a
    // string literal, set once.
    std::atomic<const char*> endReason_{nullptr};
    mutable std::mutex changeMutex_;
    std::optional<std::string> contentChange_;
    mutable std::mutex digestMutex_;
    std::optional<std::string> fileSha256_;
    std::atomic<int> activeConnections_{0};
    // Out of descriptors: the listen queue is left alone until then.
    std::chrono::steady_clock::time_point acceptPausedUntil_{};

    std::mutex loopMutex_;
    std::condition_variable loopCv_;
    bool shutdownRequest_ = false;
    bool serving_ = false;
    std::thread::id loopThread_;

    std::mutex sessionsMutex_;
    std::set<std::string> debugSessions_;
};

// Builds the server of a share on 127.0.0.1:`port` (0 lets the system choose),
// or on `listenAddress` alone (a share on the local network); nothing is
// served until start().
std::shared_ptr<Server> createServer(ServerOptions options);

}  // namespace pwg
