#pragma once
// The answer to one connection of the local download server: the shared file
// (whole or one byte range), the download page, the static folder, and the
// WebRTC signalling endpoints, each behind optional Basic authentication.
// Every connection carries exactly one request.
//
// Derived handler types change behaviour only through the three download
// hooks and by adding paths to the path maps in their constructor. A handler
// type is a factory value (HandlerClass); deriveHandlerClass() derives one at
// run time from another whose concrete class it does not know.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "bases/Kernel/Logger.hpp"
#include "bases/Server/AuthMixin.hpp"
#include "bases/Server/detail/RangeParser.hpp"

namespace pwg {

class Server;

// Bytes read from the file and written to the connection per step.
inline constexpr std::size_t DOWNLOAD_CHUNK = 65535;
// Seconds between progress log lines of one download.
inline constexpr double LOG_OUTPUT_DURATION = 1;
// How long a finished transfer stays in flight waiting for the recipient to
// hang up, so that its last bytes are not cut off when the share ends.
inline constexpr std::chrono::seconds RECIPIENT_WAIT{30};

class DownloadHandler : public AuthMixin {
  public:
    using Socket = boost::asio::ip::tcp::socket;
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    // Answers the current request; reads it through request(), query(), body().
    using Operation = std::function<void()>;
    using PathMap = std::map<std::string, Operation>;

    // The three download hooks as one replaceable set. By default each calls
    // the virtual member of the same name, so a C++ subclass overrides those;
    // a type derived at run time replaces entries here (deriveHandlerClass).
    struct DownloadHooks {
        std::function<void(std::uint64_t size)> start;
        std::function<void(std::uint64_t size)> post;
        std::function<void(const std::exception& error)> exception;
    };

    explicit DownloadHandler(Server& server);
    ~DownloadHandler() override = default;
    DownloadHandler(const DownloadHandler&) = delete;
    DownloadHandler& operator=(const DownloadHandler&) = delete;

    // Reads, authenticates, dispatches and answers the connection's one
    // request; `received` is what the server already read of it. Failures
    // that leave no answer propagate to the server's error handler; the
    // socket is closed in every case.
    void handle(Socket socket, std::string received = {});

    Server& server() const { return server_; }
    PathMap& headPathMap() { return headPathMap_; }
    PathMap& getPathMap() { return getPathMap_; }
    PathMap& postPathMap() { return postPathMap_; }
    DownloadHooks& hooks() { return hooks_; }

    // The request being answered.
    const Request& request() const { return request_; }
    const std::string& path() const { return path_; }        // after normalisation
    const std::string& rawPath() const { return rawPath_; }  // as received, without query
    std::optional<std::string> header(std::string_view name) const;
    std::optional<std::string> query(const std::string& name) const;
    const nlohmann::ordered_json& body() const { return body_; }  // POST body, {} when empty
    const std::optional<detail::ByteRange>& range() const { return range_; }

    // Writing an answer: status line and "Date", the answer's own headers,
    // then endHeaders() adds "Last-Modified", "Accept-Ranges", "ETag" and ends
    // the header block.
    void sendResponse(unsigned code, std::optional<std::string> message = std::nullopt);
    void sendHeader(std::string name, std::string value);
    void endHeaders();
    void writeBody(std::string_view bytes);
    // The framework's error answer: a short HTML page naming the code.
    void sendError(unsigned code, std::optional<std::string> message = std::nullopt);
    // 403 with the common headers and no body.
    void sendForbidden();

    // Local time as "%Y-%m-%d %H:%M:%S", the form of the hooks' lines.
    static std::string dateTimeText();
    // One random UUID per program run; every answer's "ETag" is it, quoted.
    static const std::string& etag();
    // The whole 503 answer for a request beyond the server's connection cap.
    static std::string busyAnswer();

  protected:
    virtual void _handleStartDownloadActions(std::uint64_t size);
    virtual void _handlePostDownloadActions(std::uint64_t size);
    virtual void _handleDownloadExceptionActions(const std::exception& error);

    void sendAuthChallenge() override;
    const Logger& authLogger() const override { return logger_; }

    Logger logger_;

  private:
    void dispatch();
    // Authentication and the uid prefix rule that every method starts with;
    // false when the request has been answered already.
    bool admitRequest();
    void doGet();
    void doHead();
    void doPost();

    // What the page shows: the share, a link whose id is wrong (404), or a
    // share that has ended (410).
    enum class PageState { READY, INVALID, ENDED };

    void sendFile();
    // True when the request names (query "peer") a direct attempt of this
    // recipient that never connected; the manager drops it.
    bool fellBackFromDirect();
    void waitForRecipient();
    // 404 for what is not below the link: the page's "link not valid" view
    // for a browser, the plain error otherwise.
    void sendNotFound();
    // 410 once the share takes no new transfers: the page's "share has
    // ended" view for a browser, the plain error otherwise.
    void sendGone();
    // The shared content is no longer what was announced: the server ends
    // the share, and the recipient is told so, without the file's name or
    // path.
    void refuseChangedContent(const std::string& why);
    void sendFileHeaders(const std::string& mimeType, std::time_t modified);
    // A 200 answer with `value` as its JSON body.
    void sendJson(const nlohmann::ordered_json& value);
    void sendFileHead();
    void sendPage(PageState state, bool headOnly = false);
    void sendStaticFile(const std::string& requestPath, bool withBody);
    void sendBareLink();
    void sendOffer();
    void sendCandidate();
    void receiveSignal(const std::function<std::string(const nlohmann::ordered_json&)>& operation);
    void receiveDebugLog();


    Server& server_;
    PathMap headPathMap_;
    PathMap getPathMap_;
    PathMap postPathMap_;
    DownloadHooks hooks_;

    std::optional<Socket> socket_;
    Request request_;
    std::string rawPath_;
    std::string path_;
    std::string queryText_;
    std::map<std::string, std::string> queryFields_;
    nlohmann::ordered_json body_ = nlohmann::ordered_json::object();
    bool hasRangeHeader_ = false;
    std::optional<detail::ByteRange> range_;
    boost::beast::http::response<boost::beast::http::empty_body> pending_;
    bool answerStarted_ = false;  // a status line has been begun; no error page can follow
};

// A handler type: makes the handler of one connection of a server.
using HandlerClass = std::function<std::unique_ptr<DownloadHandler>(Server&)>;

template <class Handler, class... Args>
HandlerClass handlerClassOf(Args... args) {
    return [=](Server& server) -> std::unique_ptr<DownloadHandler> {
        return std::make_unique<Handler>(server, args...);
    };
}

// Derives a handler type from `base`: `derive` receives each new handler and
// the hooks it got from its own type (its "super" hooks) and answers the hooks
// of the derived type; it may also add paths to the handler's maps.
HandlerClass deriveHandlerClass(
    HandlerClass base,
    std::function<DownloadHandler::DownloadHooks(DownloadHandler&, DownloadHandler::DownloadHooks)>
        derive);

}  // namespace pwg
