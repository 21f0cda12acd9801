#pragma once
// The local HTTP server of one share: listens on 127.0.0.1 only, answers every
// connection on a thread of its own with a fresh handler, counts completed
// downloads (HTTP and WebRTC alike) and stops at the download limit, at the
// time-out, when a handler asks for it, or on shutdown().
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

#include "bases/Kernel/Logger.hpp"
#include "bases/Server/DownloadHandler.hpp"
#include "bases/WebRTC/WebRTCManager.hpp"

namespace pwg {

class Server : public std::enable_shared_from_this<Server> {
  public:
    static constexpr int LISTEN_BACKLOG = 5;
    static constexpr double POLL_INTERVAL = 0.5;

    // Stores the fields, creates the WebRTC manager, then binds and listens;
    // a port that cannot be bound fails here with an OSError.
    Server(const std::filesystem::path& directory, std::string file, std::string uid,
           std::string domain, const boost::asio::ip::tcp::endpoint& address,
           HandlerClass handlerClass, const WebRTCManagerClass& webRTCManagerClass,
           int maxDownloads, int timeout, std::optional<std::string> authUser,
           std::optional<std::string> authPassword, bool enableWebRTC);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves until shutdown; then raises an Error when a handler set `error`.
    void start();
    // The accept loop; looks for a shutdown request every `pollInterval` seconds
    // and ends with UserInterrupt on Ctrl+C.
    void serve_forever(double pollInterval = POLL_INTERVAL);
    // Counts one completed download; the call that reaches the limit prints the
    // limit message and shuts the server down.
    void doAfterDownload();
    // Sets `stop`, closes the WebRTC connections, ends the accept loop and waits
    // for it. Safe to call repeatedly and from any thread but the accept loop's.
    void shutdown();
    // Logs a failure of one connection; the server goes on.
    void handle_error(const boost::asio::ip::tcp::endpoint& clientAddress,
                      const std::exception_ptr& error);

    const std::filesystem::path& directory() const { return directory_; }
    const std::string& file() const { return file_; }
    const std::string& uid() const { return uid_; }
    const std::string& domain() const { return domain_; }
    int maxDownloads() const { return maxDownloads_; }
    int timeout() const { return timeout_; }
    const std::optional<std::string>& authUser() const { return authUser_; }
    const std::optional<std::string>& authPassword() const { return authPassword_; }
    bool enableWebRTC() const { return enableWebRTC_; }
    int downloadCount() const;
    std::chrono::system_clock::time_point startTime() const { return startTime_; }
    WebRTCManager& webRTC() const { return *webRTC_; }
    std::uint16_t port() const { return port_; }

    bool stop() const { return stop_.load(); }
    void setStop() { stop_.store(true); }
    bool error() const { return error_.load(); }
    void setError() { error_.store(true); }

    // Records a debug-log session id; true the first time the id is seen.
    bool markDebugSession(const std::string& sessionId);

  private:
    void acceptOne();
    void timeoutLoop(double pollInterval);
    void wake();

    std::filesystem::path directory_;
    std::string file_;
    std::string uid_;
    std::string domain_;
    HandlerClass handlerClass_;
    int maxDownloads_;
    int timeout_;
    std::optional<std::string> authUser_;
    std::optional<std::string> authPassword_;
    bool enableWebRTC_;
    std::chrono::system_clock::time_point startTime_;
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

    std::mutex loopMutex_;
    std::condition_variable loopCv_;
    bool shutdownRequest_ = false;
    bool serving_ = false;
    std::thread::id loopThread_;

    std::mutex sessionsMutex_;
    std::set<std::string> debugSessions_;
};

// Builds the server of a share on 127.0.0.1:`port` (0 lets the system choose);
// nothing is served until start().
std::shared_ptr<Server> createServer(
    std::uint16_t port, const std::filesystem::path& directory, std::string file, std::string uid,
    std::string domain, HandlerClass handlerClass = handlerClassOf<DownloadHandler>(),
    WebRTCManagerClass webRTCManagerClass = webRTCManagerClassOf<WebRTCManager>(),
    int maxDownloads = 0, int timeout = 0, std::optional<std::string> authUser = std::nullopt,
    std::optional<std::string> authPassword = std::nullopt, bool enableWebRTC = true);

}  // namespace pwg
