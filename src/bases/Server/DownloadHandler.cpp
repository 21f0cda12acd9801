#include "bases/Server/DownloadHandler.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "bases/Content/MimeType.hpp"
#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Output.hpp"
#include "bases/Progress/Progress.hpp"
#include "bases/Server/Server.hpp"
#include "bases/Server/detail/RequestParser.hpp"
#include "bases/Settings/Constants.hpp"
#include "bases/Utils/FormatSize.hpp"
#include "bases/Utils/JsonWriter.hpp"

namespace pwg {
namespace http = boost::beast::http;

namespace {

std::string asciiLower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    });
    return text;
}

bool oneOf(const std::string& value, std::initializer_list<std::string_view> choices) {
    return std::find(choices.begin(), choices.end(), value) != choices.end();
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (auto pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// A status line holds one line of printable ASCII; error texts may hold more.
std::string statusLineText(std::string_view text) {
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r' || c == '\n' || c == '\t')
            out.push_back(' ');
        else if (byte < 0x20 || byte >= 0x7F)
            out.push_back('?');
        else
            out.push_back(c);
    }
    return out;
}

std::string standardReason(unsigned code) {
    const auto phrase = http::obsolete_reason(static_cast<http::status>(code));
    return std::string(phrase);
}

std::string standardExplanation(unsigned code) {
    switch (code) {
        case 400:
            return "Bad request syntax or unsupported method";
        case 401:
            return "No permission -- see authorization schemes";
        case 403:
            return "Request forbidden -- authorization will not help";
        case 404:
            return "Nothing matches the given URI";
        case 416:
            return "Cannot satisfy request range";
        case 500:
            return "Server got itself in trouble";
        case 501:
            return "Server does not support this operation";
        default:
            return standardReason(code);
    }
}

std::string httpDate(std::time_t time) {
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    gmtime_r(&time, &utc);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[utc.tm_wday],
                  utc.tm_mday, MONTHS[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    return buffer;
}

// The errno of a failed socket or file call as the matching error type, so
// that the download's exception hook can tell a lost client from the rest.
[[noreturn]] void throwErrno(int code, const std::string& what) {
    const std::string message = what + ": " + std::system_category().message(code);
    switch (code) {
        case EAGAIN:  // the connection's send or receive time limit passed
        case EPIPE:
        case ECONNRESET:
        case ECONNABORTED:
        case ECONNREFUSED:
        case ENOTCONN:
        case ETIMEDOUT:
            throw ConnectionError(message);
        case EACCES:
        case EPERM:
            throw PermissionError(message);
        default:
            throw OSError(message);
    }
}

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

void sendAll(int socket, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, "send");
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

// Writes up to `count` bytes of the file from `*offset` to the socket and
// advances the offset; answers the bytes written, fewer only at end of file.
// sendfile keeps the bytes in the kernel; where the file system cannot do
// that, the bytes go through one chunk-sized buffer instead.
std::size_t sendFileChunk(int socket, int file, off_t* offset, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t sent = ::sendfile(socket, file, offset, count - done);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent == 0) break;
        if (errno == EINTR) continue;
        if (errno != EINVAL && errno != ENOSYS) throwErrno(errno, "sendfile");
        std::string buffer(count - done, '\0');
        const ssize_t got = ::pread(file, buffer.data(), buffer.size(), *offset);
        if (got < 0) throwErrno(errno, "read");
        if (got == 0) break;
        sendAll(socket, buffer.data(), static_cast<std::size_t>(got));
        *offset += got;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// The same for the share's content: its file slices go through sendfile,
// anything else through one chunk-sized buffer.
std::size_t sendContentChunk(int socket, ShareContent& content, off_t* offset, std::size_t count) {
    const auto at = static_cast<std::uint64_t>(*offset);
    if (const auto slice = content.fileSlice(at, count)) {
        off_t fileOffset = static_cast<off_t>(slice->offset);
        const auto sent = sendFileChunk(socket, slice->fd, &fileOffset, slice->count);
        *offset += static_cast<off_t>(sent);
        return sent;
    }
    std::string buffer(count, '\0');
    const auto got = content.read(at, buffer);
    sendAll(socket, buffer.data(), got);
    *offset += static_cast<off_t>(got);
    return got;
}

// Bytes written to the socket that its peer has not yet acknowledged.
std::uint64_t queuedBytes(int socket) {
    int queued = 0;
    if (::ioctl(socket, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<std::uint64_t>(queued);
}

std::string browserFamily(const std::optional<std::string>& userAgent) {
    const std::string agent = asciiLower(userAgent.value_or(""));
    if (agent.find("firefox") != std::string::npos) return "firefox";
    if (agent.find("chrome") != std::string::npos) return "chrome";
    if (agent.find("edge") != std::string::npos) return "edge";
    if (agent.find("safari") != std::string::npos) return "safari";
    return "unknown";
}

std::string textMember(const nlohmann::ordered_json& object, const char* name,
                       const std::string& fallback) {
    if (!object.is_object()) return fallback;
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) return fallback;
    return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

DownloadHandler::DownloadHandler(Server& server) : logger_(getLogger("Server")), server_(server) {
    getPathMap_ = {
        {"", [this] { sendBareLink(); }},
        {"/", [this] { sendBareLink(); }},
        {"/download", [this] { sendFile(); }},
        {"/static/index.html", [this] { sendPage(PageState::READY); }},
        {"/offer", [this] { sendOffer(); }},
        {"/candidate", [this] { sendCandidate(); }},
        {"/info", [this] { sendJson(server_.shareInfo()); }},
        // The page's service worker, whose scope is the folder it is served from: the link.
        {"/save-worker.js", [this] { sendStaticFile("/static/save-worker.js", true); }},
    };
    headPathMap_ = {
        // The bare link answers HEAD like GET, so that tools can look before they fetch.
        {"", [this] { sendBareLink(); }},
        {"/", [this] { sendBareLink(); }},
        {"/download", [this] { sendFileHead(); }},
        {"/static/index.html", [this] { sendStaticFile(rawPath_, false); }},
        {"/offer", [this] { sendForbidden(); }},
        {"/answer", [this] { sendForbidden(); }},
        {"/candidate", [this] { sendForbidden(); }},
        {"/complete", [this] { sendForbidden(); }},
    };
    WebRTCManager& webRTC = server_.webRTC();
    postPathMap_ = {
        {"/answer",
         [this, &webRTC] {
             receiveSignal([&webRTC](const auto& data) { return webRTC.setAnswer(data); });
         }},
        {"/candidate",
         [this, &webRTC] {
             receiveSignal([&webRTC](const auto& data) { return webRTC.addCandidate(data); });
         }},
        {"/complete",
         [this, &webRTC] {
             receiveSignal(
                 [&webRTC](const auto& data) { return webRTC.notifyDownloadComplete(data); });
         }},
    };
    if (server_.options().pageSwitches.serverDebug)
        postPathMap_["/debug/log"] = [this] { receiveDebugLog(); };

    hooks_.start = [this](std::uint64_t size) { _handleStartDownloadActions(size); };
    hooks_.post = [this](std::uint64_t size) { _handlePostDownloadActions(size); };
    hooks_.exception = [this](const std::exception& e) { _handleDownloadExceptionActions(e); };
}

std::string DownloadHandler::dateTimeText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return buffer;
}

std::string DownloadHandler::busyAnswer() {
    return "HTTP/1.1 503 Service Unavailable\r\nDate: " + httpDate(std::time(nullptr)) +
           "\r\nRetry-After: 2\r\nContent-Length: 0\r\nConnection: close\r\nLast-Modified: " +
           httpDate(std::time(nullptr)) + "\r\nAccept-Ranges: bytes\r\nETag: \"" + etag() +
           "\"\r\n\r\n";
}

const std::string& DownloadHandler::etag() {
    static const std::string value = boost::uuids::to_string(boost::uuids::random_generator()());
    return value;
}

std::optional<std::string> DownloadHandler::header(std::string_view name) const {
    const auto it = request_.find(name);
    if (it == request_.end()) return std::nullopt;
    return std::string(it->value());
}

std::optional<std::string> DownloadHandler::query(const std::string& name) const {
    const auto it = queryFields_.find(name);
    if (it == queryFields_.end()) return std::nullopt;
    return it->second;
}

// ---- connection ----------------------------------------------------------

void DownloadHandler::handle(Socket socket, std::string received) {
    socket_.emplace(std::move(socket));
    struct Closer {
        std::optional<Socket>& socket;
        ~Closer() {
            boost::system::error_code ignored;
            socket->shutdown(Socket::shutdown_send, ignored);
            socket->close(ignored);
        }
    } closer{socket_};

    boost::beast::flat_buffer buffer;
    // What the server read while the request was arriving comes first.
    buffer.commit(boost::asio::buffer_copy(buffer.prepare(received.size()),
                                           boost::asio::buffer(received)));
    detail::RequestParser parser;
    detail::configureRequestParser(parser);
    boost::system::error_code ec;
    http::read(*socket_, buffer, parser, ec);
    // A client that connected and left without a word is not an error.
    if (ec == http::error::end_of_stream) return;
    if (ec) throw ConnectionError("Reading the request failed: " + ec.message());
    request_ = parser.release();
    dispatch();
}

void DownloadHandler::dispatch() {
    switch (request_.method()) {
        case http::verb::get:
            doGet();
            break;
        case http::verb::head:
            doHead();
            break;
        case http::verb::post:
            doPost();
            break;
        default:
            sendError(501, "Unsupported method ('" + std::string(request_.method_string()) + "')");
    }
}

namespace {

struct NormalisedPath {
    std::string rawPath;
    std::string path;
    std::string query;
    bool reachable = true;
};

// The link's id is the secret: below "/<uid>" everything is served, without
// it only the assets of the static folder, which hold nothing about the share.
// The bare host, the endpoints and the page template get the same 404 as any
// missing file, so that walking the ports learns nothing.
NormalisedPath normalise(std::string_view target, const std::string& uid) {
    auto [rawPath, query] = detail::splitRequestTarget(target);
    NormalisedPath result{rawPath, rawPath, query, false};
    const std::string prefix = "/" + uid;
    if (!uid.empty() && rawPath.compare(0, prefix.size(), prefix) == 0) {
        result.path = rawPath.substr(prefix.size());
        result.reachable = true;
    } else {
        result.reachable = rawPath.starts_with("/static/") && rawPath != "/static/index.html";
    }
    return result;
}

bool isBrowser(const std::optional<std::string>& agent) {
    return agent && agent->find("Mozilla") != std::string::npos &&
           agent->find("WindowsPowerShell") == std::string::npos;
}

}  // namespace

bool DownloadHandler::admitRequest() {
    if (!authenticate(header("Authorization"), server_.authUser(), server_.authPassword()))
        return false;
    auto normalised = normalise(request_.target(), server_.uid());
    rawPath_ = normalised.rawPath;
    path_ = normalised.path;
    queryText_ = normalised.query;
    if (!normalised.reachable) {
        sendNotFound();
        return false;
    }
    return true;
}

void DownloadHandler::sendNotFound() {
    if (request_.method() == http::verb::post) return sendError(404, "Not Found");
    // A browser that followed a mistyped link gets the page's own view.
    if (request_.method() == http::verb::get && !rawPath_.starts_with("/static/") &&
        isBrowser(header("User-Agent")))
        return sendPage(PageState::INVALID);
    sendError(404, "File not found");
}

void DownloadHandler::sendGone() {
    if (request_.method() == http::verb::get && isBrowser(header("User-Agent")))
        return sendPage(PageState::ENDED);
    sendError(410, "The share has ended");
}

void DownloadHandler::doGet() {
    if (!admitRequest()) return;

    queryFields_ = detail::decodeFormQuery(queryText_);
    if (const auto value = header("Range")) {
        hasRangeHeader_ = true;
        range_ = detail::parseByteRange(*value);
        if (!range_ && !detail::isBlankRange(*value)) logger_.error("Invalid byte range " + *value);
    }

    if (const auto it = getPathMap_.find(path_); it != getPathMap_.end()) return it->second();
    try {
        sendStaticFile(path_, true);
    } catch (const std::exception& e) {
        if (answerStarted_) throw;
        logger_.exception("Error serving " + path_, e);
        sendError(500, e.what());
    }
}

void DownloadHandler::doHead() {
    if (!admitRequest()) return;
    if (const auto it = headPathMap_.find(path_); it != headPathMap_.end()) return it->second();
    sendStaticFile(rawPath_, false);
}

void DownloadHandler::doPost() {
    if (!admitRequest()) return;
    queryFields_ = detail::decodeFormQuery(queryText_);

    // A body that is not JSON leaves the connection without an answer; the
    // server's error handler logs it.
    const std::string& text = request_.body();
    if (!text.empty()) {
        try {
            body_ = WebRTCManager::parseSignalBody(text);
        } catch (const SignalError& e) {
            logger_.warning("Refused POST " + path_ + ": " + e.what());
            return sendError(400, e.what());
        }
    }

    const auto it = postPathMap_.find(path_);
    if (it == postPathMap_.end()) return sendError(404, "Not Found");
    try {
        it->second();
    } catch (const std::exception& e) {
        if (answerStarted_) throw;
        logger_.exception("Error handling POST " + path_, e);
        sendError(500, e.what());
    }
}

// ---- writing answers -----------------------------------------------------

void DownloadHandler::sendResponse(unsigned code, std::optional<std::string> message) {
    answerStarted_ = true;
    pending_ = {};
    pending_.version(11);
    pending_.result(code);
    if (message) pending_.reason(statusLineText(*message));
    pending_.insert("Date", httpDate(std::time(nullptr)));
}

void DownloadHandler::sendHeader(std::string name, std::string value) {
    pending_.insert(name, value);
}

void DownloadHandler::endHeaders() {
    // An answer about a file carries the file's own time already.
    if (pending_.find("Last-Modified") == pending_.end())
        pending_.insert("Last-Modified", httpDate(std::time(nullptr)));
    pending_.insert("Accept-Ranges", "bytes");
    pending_.insert("ETag", "\"" + etag() + "\"");
    http::response_serializer<http::empty_body> serializer{pending_};
    boost::system::error_code ec;
    http::write_header(*socket_, serializer, ec);
    if (ec) throwErrno(ec.value(), "Writing the answer failed");
}

void DownloadHandler::writeBody(std::string_view bytes) {
    sendAll(socket_->native_handle(), bytes.data(), bytes.size());
}

void DownloadHandler::sendError(unsigned code, std::optional<std::string> message) {
    const std::string shortMessage = message.value_or(standardReason(code));
    sendResponse(code, shortMessage);
    sendHeader("Connection", "close");
    std::string page;
    if (code >= 200 && code != 204 && code != 205 && code != 304) {
        page =
            "<!DOCTYPE HTML>\n<html lang=\"en\">\n    <head>\n        <meta charset=\"utf-8\">\n"
            "        <title>Error response</title>\n    </head>\n    <body>\n"
            "        <h1>Error response</h1>\n"
            "        <p>Error code: " +
            std::to_string(code) +
            "</p>\n"
            "        <p>Message: " +
            htmlEscape(shortMessage) +
            ".</p>\n"
            "        <p>Error code explanation: " +
            std::to_string(code) + " - " + htmlEscape(standardExplanation(code)) +
            ".</p>\n    </body>\n</html>\n";
        sendHeader("Content-Type", "text/html;charset=utf-8");
        sendHeader("Content-Length", std::to_string(page.size()));
    }
    endHeaders();
    if (request_.method() != http::verb::head && !page.empty()) writeBody(page);
}

void DownloadHandler::sendForbidden() {
    sendResponse(403);
    endHeaders();
}

void DownloadHandler::sendAuthChallenge() {
    sendResponse(401);
    sendHeader("WWW-Authenticate", std::string("Basic realm=\"") + REALM + "\"");
    sendHeader("Content-type", "text/html; charset=utf-8");
    endHeaders();
    // An answer to HEAD carries no body, whatever it says.
    if (request_.method() != http::verb::head) writeBody(CHALLENGE_BODY);
}

// ---- the shared file -----------------------------------------------------

void DownloadHandler::sendBareLink() {
    const bool head = request_.method() == http::verb::head;
    if (isBrowser(header("User-Agent")))
        return sendPage(PageState::READY, head);
    if (head) return sendFileHead();
    sendFile();
}

void DownloadHandler::sendFile() {
    ShareContent& content = server_.content();
    // The file is read from the descriptor opened when the share started:
    // a file changed, replaced or deleted since is not sent.
    if (auto why = content.changed()) return refuseChangedContent(*why);
    const auto size = content.size();
    const std::string mimeType = content.mimeType();
    // A share that reached its limit or its time-out starts no transfer.
    if (server_.ending()) return sendGone();

    try {
        hooks_.start(size);
    } catch (const PermissionError&) {
        return sendForbidden();
    }

    const bool fellBack = fellBackFromDirect();
    std::unique_ptr<Transfer> transfer;
    try {
        // Signed, so that an empty file has the span 0..-1.
        auto start = static_cast<std::int64_t>(0);
        auto end = static_cast<std::int64_t>(size) - 1;
        if (range_) {
            constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
            start = static_cast<std::int64_t>(std::min<std::uint64_t>(range_->start, MAX));
            if (range_->end)
                end = static_cast<std::int64_t>(std::min<std::uint64_t>(*range_->end, MAX));
            if (!range_->end || end >= static_cast<std::int64_t>(size))
                end = static_cast<std::int64_t>(size) - 1;
        }

        unsigned status = 200;
        if (hasRangeHeader_) {
            if (!range_ || start > end) {
                sendResponse(416);
                endHeaders();
                return;
            }
            status = 206;
        }

        transfer = server_.transfers().begin(TransferRoute::LINK, size,
                                             static_cast<std::uint64_t>(start),
                                             end >= 0 ? std::optional<std::uint64_t>(end)
                                                      : std::nullopt,
                                             fellBack);
        sendResponse(status);
        sendHeader("Content-Length", std::to_string(end - start + 1));
        sendHeader("Content-Range", size == 0
                                        ? std::string("bytes */0")
                                        : "bytes " + std::to_string(start) + "-" +
                                              std::to_string(end) + "/" + std::to_string(size));
        sendFileHeaders(mimeType, content.modified());
        endHeaders();

        // The download counts the moment its last missing byte is sent. When
        // that happens before this answer's own end (ranges that overlap), it
        // counts at once; otherwise once this transfer has ended, so that the
        // share does not wait for a transfer that is over. Bytes still in the
        // socket's queue count only at the end: a recipient that leaves has
        // not got them.
        bool completedAtEnd = false;
        off_t offset = static_cast<off_t>(start);
        while (offset <= end) {
            const auto count = std::min<std::uint64_t>(
                DOWNLOAD_CHUNK, static_cast<std::uint64_t>(end - offset + 1));
            const auto sent = sendContentChunk(socket_->native_handle(), content, &offset, count);
            // Bytes handed to the kernel straight from the file are checked
            // after the fact: a change caught here resets the connection
            // before they leave its queue.
            if (auto why = content.changed()) throw ContentChangedError(*why);
            if (sent == 0) break;
            if (transfer->sent(sent, queuedBytes(socket_->native_handle()))) {
                if (offset > end)
                    completedAtEnd = true;
                else
                    hooks_.post(size);
            }
        }
        completedAtEnd = transfer->finished() || completedAtEnd;
        if (completedAtEnd) hooks_.post(size);
        waitForRecipient();
    } catch (const ContentChangedError& e) {
        // What is still queued may be of the new version. A reset drops it
        // and makes the recipient's download fail, where a close would let
        // it end as if complete.
        const linger reset{1, 0};
        ::setsockopt(socket_->native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        boost::system::error_code ignored;
        socket_->close(ignored);
        if (transfer) transfer->interrupted();
        server_.contentChanged(e.what());
    } catch (const OSError& e) {
        // Cut short, it may still have brought the recipient's last missing
        // bytes. The queue is measured again first: a client that takes its
        // range and hangs up has been delivered what was queued at the last
        // chunk, and the kernel keeps the count of unacknowledged bytes after
        // a reset.
        bool completed = false;
        if (transfer) {
            completed = transfer->sent(0, queuedBytes(socket_->native_handle()));
            completed = transfer->interrupted() || completed;
        }
        hooks_.exception(e);
        if (completed) hooks_.post(size);
    }
}

bool DownloadHandler::fellBackFromDirect() {
    const auto peer = query("peer");
    if (!peer || peer->empty()) return false;
    WebRTCManager& webRTC = server_.webRTC();
    try {
        return webRTC
            .runAsync([&] { return nlohmann::ordered_json(webRTC.dropUnconnectedPeer(*peer)); })
            .get<bool>();
    } catch (const std::exception& e) {
        logger_.warning("Could not drop the direct attempt the page gave up: " +
                        std::string(e.what()));
        return false;
    }
}

void DownloadHandler::sendJson(const nlohmann::ordered_json& value) {
    const std::string text = toJsonText(value);
    sendResponse(200);
    sendHeader("Content-Type", "application/json; charset=utf-8");
    sendHeader("Content-Length", std::to_string(text.size()));
    endHeaders();
    writeBody(text);
}

void DownloadHandler::waitForRecipient() {
    // The download has been counted; what is left may still be on its way,
    // in socket buffers or in the tunnel's relay. The transfer stays in
    // flight until the recipient hangs up (bounded, for a client that keeps
    // the connection open), so that a share ending at its limit does not
    // tear the tunnel down under the recipient's last bytes.
    const int fd = socket_->native_handle();
    ::shutdown(fd, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + RECIPIENT_WAIT;
    char discard[4096];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd waiting{fd, POLLIN, 0};
        const int ready =
            ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), 500)));
        if (ready < 0 && errno != EINTR) return;
        if (ready <= 0) continue;
        const ssize_t got = ::recv(fd, discard, sizeof discard, 0);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
}

void DownloadHandler::refuseChangedContent(const std::string& why) {
    server_.contentChanged(why);
    sendError(410, "The sender changed the file after sharing it, so this link no longer offers it");
}

void DownloadHandler::sendFileHead() {
    ShareContent& content = server_.content();
    if (auto why = content.changed()) return refuseChangedContent(*why);
    if (server_.ending()) return sendGone();
    sendResponse(200);
    sendHeader("Content-Length", std::to_string(content.size()));
    sendFileHeaders(content.mimeType(), content.modified());
    endHeaders();
}

void DownloadHandler::sendFileHeaders(const std::string& mimeType, std::time_t modified) {
    sendHeader("Content-type", mimeType);
    sendHeader("Content-Disposition", detail::contentDisposition(server_.content().name()));
    sendHeader("Last-Modified", httpDate(modified));
    // One request per connection: a keep-alive client closes once it has
    // everything, which ends the transfer's wait for its hang-up.
    sendHeader("Connection", "close");
}

void DownloadHandler::_handleStartDownloadActions(std::uint64_t /*size*/) {
    server_.transfers().report(share_event::Notice{"[" + dateTimeText() + "] Downloading by user"});
}

void DownloadHandler::_handlePostDownloadActions(std::uint64_t /*size*/) {
    server_.transfers().report(share_event::Notice{
        "File sending is complete. Please wait for the recipient to finish downloading before you "
        "close the application.\n"});
    server_.doAfterDownload();
}

void DownloadHandler::_handleDownloadExceptionActions(const std::exception& error) {
    // A recipient that left has been reported with where its transfer stopped.
    if (dynamic_cast<const ConnectionError*>(&error) != nullptr) return;
    if (dynamic_cast<const OSError*>(&error) != nullptr) {
        server_.transfers().report(
            share_event::Notice{"\nUser closes the connection, please try again.\n"});
    }
}

// ---- the page ------------------------------------------------------------

void DownloadHandler::sendPage(PageState state, bool headOnly) {
    // While the share ends, the link's page says so instead of offering it.
    if (state == PageState::READY && server_.ending()) state = PageState::ENDED;
    try {
        const auto templatePath = server_.options().staticFolder / "index.html";
        std::ifstream in(templatePath, std::ios::binary);
        if (!in) throw OSError("Cannot read the page template " + templatePath.string());
        std::ostringstream content;
        content << in.rdbuf();
        std::string page = content.str();

        const PageSwitches& switches = server_.options().pageSwitches;
        bool debug = switches.debug;
        bool serverDebug = switches.serverDebug;
        bool disableWebRTC = switches.disableWebRTC;
        if (const auto value = query("debug")) {
            const auto lowered = asciiLower(*value);
            if (oneOf(lowered, {"yes", "1", "true", "on"}))
                debug = true;
            else if (lowered == "server")
                serverDebug = true;
        }
        bool decided = false;
        if (const auto value = query("webrtc")) {
            const auto lowered = asciiLower(*value);
            if (oneOf(lowered, {"no", "0", "false", "off"}))
                disableWebRTC = true;
            else if (oneOf(lowered, {"yes", "1", "true", "on"}))
                disableWebRTC = false;
            decided = true;
        }
        if (!server_.webRTC().available() || (!decided && !server_.enableWebRTC()) ||
            state != PageState::READY)
            disableWebRTC = true;

        if (state == PageState::INVALID) {
            // Asked without the id: nothing about the share goes into the page.
            replaceAll(page, "{{file_name}}", "");
            replaceAll(page, "{{file_size}}", "");
            replaceAll(page, "const SHARE_STATE = \"ready\";", "const SHARE_STATE = \"invalid\";");
        } else {
            const std::uint64_t size = server_.content().size();
            replaceAll(page, "uid=****", server_.uid());
            replaceAll(page, "{{file_name}}", server_.content().name());
            replaceAll(page, "{{file_size}}", std::to_string(size));
            if (state == PageState::ENDED)
                replaceAll(page, "const SHARE_STATE = \"ready\";",
                           "const SHARE_STATE = \"ended\";");
        }
        if (debug) replaceAll(page, "const DEBUG = false;", "const DEBUG = true;");
        if (disableWebRTC)
            replaceAll(page, "const DISABLE_WEBRTC = false;", "const DISABLE_WEBRTC = true;");
        if (serverDebug)
            replaceAll(page, "const SERVER_DEBUG = false;", "const SERVER_DEBUG = true;");

        sendResponse(state == PageState::READY     ? 200
                     : state == PageState::INVALID ? 404
                                                   : 410);
        sendHeader("Content-type", "text/html");
        sendHeader("Content-Length", std::to_string(page.size()));
        endHeaders();
        if (!headOnly) writeBody(page);
    } catch (const std::exception& e) {
        logger_.exception("Error serving the download page", e);
        if (!answerStarted_) sendError(500, e.what());
    }
}

// ---- the static folder ---------------------------------------------------

void DownloadHandler::sendStaticFile(const std::string& requestPath, bool withBody) {
    const auto relative = detail::staticRelativePath(requestPath);
    // A trailing "/" asks for a folder, and folders are never listed.
    if (!relative || requestPath.ends_with('/')) return sendError(404, "File not found");

    std::error_code ec;
    const auto folder = std::filesystem::canonical(server_.options().staticFolder, ec);
    if (ec) return sendError(404, "File not found");
    // Resolving links too keeps a link inside the folder from leading out of it.
    const auto target = std::filesystem::canonical(folder / *relative, ec);
    if (ec) return sendError(404, "File not found");
    const auto [end, inside] =
        std::mismatch(folder.begin(), folder.end(), target.begin(), target.end());
    if (end != folder.end() || target == folder) return sendError(404, "File not found");
    // The page template is only ever served filled in, below the link.
    if (target == folder / "index.html") return sendError(404, "File not found");

    FileDescriptor file(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return sendError(404, "File not found");
        throwErrno(errno, "Cannot open " + requestPath);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) throwErrno(errno, "Cannot read " + requestPath);
    if (!S_ISREG(info.st_mode)) return sendError(404, "File not found");

    sendResponse(200);
    sendHeader("Content-type", guessMimeType(target.filename().string()));
    sendHeader("Content-Length", std::to_string(info.st_size));
    sendHeader("Last-Modified", httpDate(info.st_mtime));
    endHeaders();
    if (!withBody) return;
    off_t offset = 0;
    while (offset < info.st_size) {
        const auto count = std::min<std::uint64_t>(
            DOWNLOAD_CHUNK, static_cast<std::uint64_t>(info.st_size - offset));
        if (sendFileChunk(socket_->native_handle(), file.get(), &offset, count) == 0) break;
    }
}

// ---- WebRTC signalling ---------------------------------------------------

void DownloadHandler::sendOffer() {
    if (server_.ending()) return sendGone();
    try {
        const auto agent = header("User-Agent");
        const std::string family = browserFamily(agent);
        logger_.info("Detected browser: " + family + " from User-Agent: " +
                     (agent ? agent->substr(0, 100) : std::string("N/A")) + "...");
        // A page that can take the file in stripes says how many it wants.
        std::size_t stripes = 1;
        if (const auto wanted = query("stripes")) {
            std::size_t count = 1;
            const auto end = wanted->data() + wanted->size();
            if (const auto [rest, error] = std::from_chars(wanted->data(), end, count);
                error == std::errc() && rest == end)
                stripes = std::clamp<std::size_t>(count, 1, WebRTCManager::MAX_STRIPES);
        }
        WebRTCManager& webRTC = server_.webRTC();
        const auto offer = webRTC.runAsync([&] {
            return webRTC.createOffer(
                server_.sharedContent(), [](std::uint64_t bytes) { return formatSize(bytes); },
                family, stripes);
        });
        sendJson(offer);
    } catch (const OfferRefusedError& e) {
        // The page goes over HTTP instead; nothing is wrong with the program.
        if (answerStarted_) throw;
        sendError(503, e.what());
    } catch (const std::exception& e) {
        if (answerStarted_) throw;
        logger_.exception("Error creating offer: " + std::string(e.what()), e);
        sendError(500, e.what());
    }
}

void DownloadHandler::sendCandidate() {
    const auto peer = query("peer");
    if (!peer) return sendError(404, "Missing peer parameter");
    std::optional<nlohmann::ordered_json> candidate;
    try {
        candidate = server_.webRTC().getCandidates(*peer);
    } catch (const KeyError&) {
        return sendError(404, "Unknown peer");
    } catch (const std::exception& e) {
        logger_.exception("Error getting candidates: " + std::string(e.what()), e);
        return sendError(500, e.what());
    }
    if (!candidate) {
        sendResponse(204);
        endHeaders();
        return;
    }
    sendJson(*candidate);
}

void DownloadHandler::receiveSignal(
    const std::function<std::string(const nlohmann::ordered_json&)>& operation) {
    WebRTCManager& webRTC = server_.webRTC();
    nlohmann::ordered_json result;
    try {
        result = webRTC.runAsync([&] { return nlohmann::ordered_json(operation(body_)); });
    } catch (const SignalError& e) {
        return sendError(400, e.what());
    }
    const std::string text = result.is_string() ? result.get<std::string>() : result.dump();
    sendResponse(200);
    sendHeader("Content-Type", "text/plain; charset=utf-8");
    sendHeader("Content-Length", std::to_string(text.size()));
    endHeaders();
    writeBody(text);
}

void DownloadHandler::receiveDebugLog() {
    try {
        const std::string category = textMember(body_, "category", "CLIENT");
        const std::string message = textMember(body_, "message", "");
        const std::string timestamp = textMember(body_, "timestamp", "");
        const std::string sessionId = textMember(body_, "sessionId", "unknown");
        const std::string session = sessionId.substr(0, 8);
        server_.transfers().report(share_event::Notice{"[" + timestamp + "] [CLIENT-DEBUG] [" +
                                                       category + "] [Session:" + session + "] " +
                                                       message});
        if (server_.markDebugSession(sessionId))
            server_.transfers().report(
                share_event::Notice{"[CLIENT-DEBUG] [INFO] [Session:" + session +
                                    "] User-Agent: " + header("User-Agent").value_or("Unknown")});
        sendJson(nlohmann::ordered_json{{"status", "success"}});
    } catch (const std::exception& e) {
        if (answerStarted_) throw;
        logger_.exception("Error handling debug log: " + std::string(e.what()), e);
        sendError(500, "Debug log handler error: " + std::string(e.what()));
    }
}

HandlerClass deriveHandlerClass(
    HandlerClass base,
    std::function<DownloadHandler::DownloadHooks(DownloadHandler&, DownloadHandler::DownloadHooks)>
        derive) {
    return [base = std::move(base), derive = std::move(derive)](Server& server) {
        auto handler = base(server);
        handler->hooks() = derive(*handler, handler->hooks());
        return handler;
    };
}

}  // namespace pwg
