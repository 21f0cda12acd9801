/*
 * Runs one HTTP request through libcurl on an easy handle and a multi handle the caller owns, and
 * turns the outcome into an HttpResponse or a typed exception. performTransfer builds the URL and
 * sets the handle's options. It chooses how the body goes out: form-encoded or plain text,
 * multipart MIME, or a file range streamed with pread. It then merges the headers and hands over
 * to runTransfer. runTransfer drives the multi loop while it watches the interrupt descriptor and
 * an optional cancel flag. ResponseSink gathers the body and headers through callbacks, and its
 * flags, with the result code, pick the error thrown. TransferLocalsReset clears every option that
 * points at performTransfer's locals, so a reused handle keeps no pointer to them.
 */
#include "bases/Http/detail/CurlTransfer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "bases/Http/HttpClient.hpp"
#include "bases/Http/HttpErrors.hpp"
#include "bases/Kernel/AsciiCase.hpp"
#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Interrupt.hpp"
#include "bases/Kernel/Version.hpp"
#include "bases/Kernel/WebProtocols.hpp"

namespace pwg::detail {
namespace {

// Lets CurlSlist own a curl_slist and free the whole chain at once.
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, SlistDeleter>;

struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using CurlMime = std::unique_ptr<curl_mime, MimeDeleter>;

// On failure the old list stays owned by `list` and is freed with it; the throw loses nothing
// already appended.
void append(CurlSlist& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) throw RequestError("Out of memory while building an HTTP request");
    // Release comes before reset because, on a non-empty list, libcurl returns the same head.
    // Resetting straight to that pointer would free the list that is still in use.
    list.release();
    list.reset(grown);
}

// Strips spaces, tabs, CR and LF from both ends, so " a b\r\n" gives "a b". Empty or all-blank
// text gives "".
std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// bodyLimit is a prefix the caller asked for; reaching it ends the transfer on purpose.
// maxBodyBytes is the hard cap used only when there is no bodyLimit. The two flags let
// performTransfer tell these stops apart, because both reach it as CURLE_WRITE_ERROR.
struct ResponseSink {
    HttpResponse response;
    std::optional<std::size_t> bodyLimit;
    std::size_t maxBodyBytes = MAX_RESPONSE_BODY_BYTES;
    bool limitReached = false;
    bool tooLarge = false;

    static size_t onBody(char* data, size_t size, size_t count, void* user) {
        auto& sink = *static_cast<ResponseSink*>(user);
        const size_t n = size * count;
        // A chunk that would pass the cap is refused whole. Any count other than n makes libcurl
        // fail the transfer, and returning 1 for an empty chunk keeps the count different from n.
        if (!sink.bodyLimit && sink.response.body.size() + n > sink.maxBodyBytes) {
            sink.tooLarge = true;
            return n == 0 ? 1 : 0;
        }
        // Limit 10 with 6 bytes held: a 4-byte chunk reaches exactly 10 and a 7-byte chunk would
        // go past it. Both append 4 and stop, so a body of exactly the limit also counts as
        // limitReached.
        if (sink.bodyLimit && sink.response.body.size() + n >= *sink.bodyLimit) {
            // Enough: keep the allowed part and end the transfer here, so a
            // server cannot make the caller read (or wait for) more.
            sink.response.body.append(data, *sink.bodyLimit - sink.response.body.size());
            sink.limitReached = true;
            return n == 0 ? 1 : 0;
        }
        sink.response.body.append(data, n);
        return n;
    }

    // Header lines of every response on the way (redirects, "100 Continue")
    // arrive here; a new status line starts the set of the final response.
    static size_t onHeader(char* data, size_t size, size_t count, void* user) {
        // `user` is the sink set as HEADERDATA in performTransfer.
        auto& response = static_cast<ResponseSink*>(user)->response;
        const std::string line(data, size * count);
        // Clearing at each status line drops the headers of redirects and interim replies, so only
        // the last response's set remains.
        if (line.rfind("HTTP/", 0) == 0) {
            response.headers.clear();
            return size * count;
        }
        const auto colon = line.find(':');
        // The blank line that ends a header block has no colon and is skipped here.
        if (colon == std::string::npos) return size * count;
        // Names are lowercased and a repeated name is joined. "Vary: a" then "vary: b" leaves
        // "vary" = "a, b".
        const std::string name = toLowerAscii(trim(line.substr(0, colon)));
        const std::string value = trim(line.substr(colon + 1));
        auto [it, inserted] = response.headers.emplace(name, value);
        if (!inserted) it->second += ", " + value;
        return size * count;
    }
};

// Feeds libcurl a file range with pread, so only libcurl's upload buffer
// holds the bytes. A file that ends early aborts the transfer.
struct FileRangeReader {
    // `position` counts the bytes already handed over, measured from the start of the range.
    FileRange range;
    std::uint64_t position = 0;

    static size_t onRead(char* buffer, size_t size, size_t count, void* user) {
        auto& reader = *static_cast<FileRangeReader*>(user);
        // Once position reaches length, `wanted` is 0 and returning 0 tells libcurl the upload is
        // complete.
        const std::uint64_t left = reader.range.length - reader.position;
        const size_t wanted = static_cast<size_t>(std::min<std::uint64_t>(size * count, left));
        if (wanted == 0) return 0;
        while (true) {
            // pread reads at an explicit offset and leaves the descriptor's own offset alone. With
            // offset 1000 and position 200, it reads from byte 1200.
            const ssize_t got = ::pread(reader.range.fd, buffer, wanted,
                                        static_cast<off_t>(reader.range.offset + reader.position));
            // EINTR is retried. End of file before `length` bytes (0), or any other error, aborts
            // the transfer.
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return CURL_READFUNC_ABORT;
            reader.position += static_cast<std::uint64_t>(got);
            return static_cast<size_t>(got);
        }
    }

    // Called when libcurl needs to send the body again from an earlier point. Only an absolute
    // offset within 0..length is accepted; anything else is reported as unable to seek.
    static int onSeek(void* user, curl_off_t offset, int origin) {
        auto& reader = *static_cast<FileRangeReader*>(user);
        if (origin != SEEK_SET || offset < 0 ||
            static_cast<std::uint64_t>(offset) > reader.range.length)
            return CURL_SEEKFUNC_CANTSEEK;
        reader.position = static_cast<std::uint64_t>(offset);
        return CURL_SEEKFUNC_OK;
    }
};

// libcurl's upload buffer for bodies read from files: large enough that
// loopback and fast links are not held back by small reads.
constexpr long FILE_UPLOAD_BUFFER = 1024 * 1024;

// The request's URL with its query fields added to any query it has (the
// fragment never goes to a server).
std::string urlWithQuery(const HttpRequest& request) {
    // With no query fields the URL is returned as given, fragment included, without being parsed.
    if (request.query.empty()) return request.url;
    const auto parsed = boost::urls::parse_uri_reference(request.url);
    if (!parsed) throw RequestError("Invalid URL: " + parsed.error().message());
    boost::urls::url url(*parsed);
    url.remove_fragment();
    std::string query(url.encoded_query());
    // An existing "a=1" plus the field b=2 gives "a=1&b=2". The fields are form-encoded and set as
    // already-encoded text.
    if (!query.empty()) query += '&';
    url.set_encoded_query(query + HttpClient::formEncode(request.query));
    return std::string(url.buffer());
}

// The headers the body implies, then the caller's, which replace any of the
// same name.
HttpFields mergedHeaders(const HttpRequest& request) {
    // HttpFields is an ordered list of name/value pairs, so a name can occur more than once until
    // the caller's loop below removes it.
    HttpFields headers;
    // Sending the body at once; libcurl would otherwise wait for an interim
    // "100 Continue" that many servers never send.
    headers.emplace_back("Expect", "");
    if (std::holds_alternative<JsonBody>(request.body)) {
        headers.emplace_back("Content-Type", "application/json");
    } else if (const auto* text = std::get_if<TextBody>(&request.body)) {
        // An empty value stops libcurl from adding its form content type.
        headers.emplace_back("Content-Type", text->contentType);
    } else if (const auto* file = std::get_if<FileBody>(&request.body)) {
        headers.emplace_back("Content-Type", file->contentType);
    } else if (std::holds_alternative<std::monostate>(request.body)) {
        // With no body an empty Content-Type stops libcurl from adding one. Form and multipart
        // bodies add nothing here, so libcurl's own type (with the multipart boundary) stays.
        headers.emplace_back("Content-Type", "");
    }
    // Each caller header erases every earlier entry of the same name, in any case. A caller
    // "content-type" replaces the JSON type, and only the last of the caller's own duplicates
    // survives.
    for (const auto& [name, value] : request.headers) {
        const std::string key = toLowerAscii(name);
        std::erase_if(headers, [&](const auto& header) { return toLowerAscii(header.first) == key; });
        headers.emplace_back(name, value);
    }
    return headers;
}

// Each pair becomes one "Name: value" line in list order; an empty list stays null.
CurlSlist headerList(const HttpFields& headers) {
    CurlSlist list;
    // libcurl leaves out a header whose value is empty, its own included.
    for (const auto& [name, value] : headers) append(list, name + ": " + value);
    return list;
}

// Reads PWG_CONNECT_TO as comma-separated CONNECT_TO entries, trimmed, with empty ones skipped.
// "x, ,y," yields "x" and "y"; unset yields a null list.
CurlSlist connectToList() {
    CurlSlist list;
    const char* setting = std::getenv("PWG_CONNECT_TO");
    if (!setting) return list;
    const std::string entries(setting);
    size_t start = 0;
    // `<=` lets a trailing comma produce one last empty entry, which is skipped before the loop
    // breaks.
    while (start <= entries.size()) {
        const auto comma = entries.find(',', start);
        const std::string entry = trim(
            entries.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!entry.empty()) append(list, entry);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return list;
}

// Every option set goes through here, so an option the linked libcurl rejects fails the request
// with libcurl's text.
void check(CURLcode code) {
    if (code != CURLE_OK) throw RequestError(std::string("libcurl: ") + curl_easy_strerror(code));
}

// The host named by `url`, as libcurl reads it; empty when it cannot tell.
std::string hostOf(const std::string& url) {
    // Parses with libcurl's own URL parser so the host matches what libcurl connected to. Any
    // parse failure gives "".
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    char* host = nullptr;
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
        return {};
    std::string text(host);
    curl_free(host);
    return text;
}

// `osError`: the system's error number of a failed connect, or 0; its text
// ("Connection refused") is the plainest cause to show.
[[noreturn]] void raiseTransferError(CURLcode code, const char* detail, const std::string& url,
                                     long osError) {
    // The cause prefers the OS error text, then libcurl's error buffer, then its generic text for
    // the code. The message always carries the generic text, then the detail, then the redacted
    // URL.
    const std::string cause = osError != 0          ? std::strerror(static_cast<int>(osError))
                              : detail && *detail ? detail
                                                  : curl_easy_strerror(code);
    std::string message = curl_easy_strerror(code);
    if (detail && *detail) message += std::string(": ") + detail;
    message += " (" + HttpClient::redactUrl(url) + ")";
    // Timeouts become TimeoutError. Name-lookup, connect, send/receive, TLS, HTTP/2 and proxy
    // failures become ConnectionError with the host and cause. Any other code becomes
    // RequestError.
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            throw TimeoutError(message);
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_PROXY:
            throw ConnectionError(message, hostOf(url), cause);
        default:
            throw RequestError(message);
    }
}

// call_once makes the first handle created on any thread do libcurl's global set-up exactly once.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Runs the transfer of `easy` on `multi` to its end. On the thread Ctrl+C
// belongs to, the wait also watches the interrupt descriptor, so Ctrl+C
// ends the transfer at once (libcurl's own progress callback comes only
// about once a second while nothing moves).
CURLcode runTransfer(CURL* easy, CURLM* multi, const std::atomic<bool>* cancel) {
    // Detach removes the easy handle from the multi handle on every exit, including throws. This
    // leaves the multi free to keep its connections and the easy handle free to be added again.
    if (curl_multi_add_handle(multi, easy) != CURLM_OK)
        throw RequestError("libcurl could not start the transfer");
    struct Detach {
        CURLM* multi;
        CURL* easy;
        ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multi, easy};

    // The wake descriptor is watched only on the interrupt thread and only when it is valid. Other
    // threads poll with no extra descriptors.
    const bool interruptible = interrupt::onInterruptThread() && interrupt::wakeFd() >= 0;
    curl_waitfd wake{interruptible ? interrupt::wakeFd() : -1, CURL_WAIT_POLLIN, 0};
    // A cancel flag is looked at between waits, so the waits stay short.
    const int pollMillis = cancel ? 100 : 1000;
    while (true) {
        if (interruptible) interrupt::raiseIfRequested();
        if (cancel && cancel->load()) throw TransferCancelled("The transfer was cancelled");
        int running = 0;
        CURLMcode code = curl_multi_perform(multi, &running);
        if (code != CURLM_OK)
            throw RequestError(std::string("libcurl: ") + curl_multi_strerror(code));
        // No running transfers means this one has finished, whether it succeeded or failed.
        if (running == 0) break;
        code = curl_multi_poll(multi, interruptible ? &wake : nullptr, interruptible ? 1 : 0, pollMillis,
                               nullptr);
        if (code != CURLM_OK)
            throw RequestError(std::string("libcurl: ") + curl_multi_strerror(code));
    }
    CURLcode result = CURLE_OK;
    int left = 0;
    // Drains every queued message and keeps the result of the DONE message for this handle. If
    // there is none, the result stays CURLE_OK.
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
            result = message->data.result;
    }
    return result;
}

// The handle may outlive a transfer (sessions); none of the transfer's locals
// may be reachable from it afterwards, however the transfer ended.
struct TransferLocalsReset {
    // Only nulls the pointer options; the objects they pointed at are never touched, so it does
    // not matter that they are destroyed before this runs.
    CURL* handle;
    ~TransferLocalsReset() {
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(handle, CURLOPT_CONNECT_TO, nullptr);
        curl_easy_setopt(handle, CURLOPT_MIMEPOST, nullptr);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);
        curl_easy_setopt(handle, CURLOPT_READDATA, nullptr);
        curl_easy_setopt(handle, CURLOPT_SEEKDATA, nullptr);
        curl_easy_setopt(handle, CURLOPT_UPLOAD, 0L);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, nullptr);
    }
};

}  // namespace

// A null handle from curl_easy_init becomes RequestError.
CurlEasy newCurlEasy() {
    globalInit();
    CurlEasy handle(curl_easy_init());
    if (!handle) throw RequestError("libcurl could not create a transfer handle");
    return handle;
}

CurlMulti newCurlMulti() {
    globalInit();
    CurlMulti handle(curl_multi_init());
    if (!handle) throw RequestError("libcurl could not create a transfer handle");
    return handle;
}

// All buffers that libcurl points at (URL, error buffer, form text, MIME, readers, header and
// connect-to lists) are locals that live until runTransfer returns. TransferLocalsReset then
// detaches them.
HttpResponse performTransfer(CURL* handle, CURLM* multi, const HttpRequest& request) {
    const std::string url = urlWithQuery(request);
    ResponseSink sink;
    sink.bodyLimit = request.bodyLimit;
    // A bodyLimit above the cap is lowered to it. With a 10 MB limit and a 1 MB cap, the body
    // stops at 1 MB as limitReached, not tooLarge.
    if (request.bodyLimit && *request.bodyLimit > request.maxBodyBytes)
        sink.bodyLimit = request.maxBodyBytes;
    sink.maxBodyBytes = request.maxBodyBytes;
    TransferLocalsReset reset{handle};
    char errorBuffer[CURL_ERROR_SIZE] = {};
    static const std::string userAgent = std::string("Parcelwing/") + PUBLIC_VERSION;

    check(curl_easy_setopt(handle, CURLOPT_URL, url.c_str()));
    // Keeps libcurl from using signals, so transfers can run on any thread.
    check(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
    check(curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer));
    check(curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent.c_str()));
    // An empty string asks for every encoding libcurl can decode. onBody receives decoded bytes,
    // so the size limits apply after decompression.
    check(curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, ""));
    check(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &ResponseSink::onBody));
    check(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink));
    check(curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &ResponseSink::onHeader));
    check(curl_easy_setopt(handle, CURLOPT_HEADERDATA, &sink));
    check(curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L));
    check(curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 30L));
    check(restrictToWebProtocols(handle));
#if LIBCURL_VERSION_NUM >= 0x075700
    // A transfer given up during a slow name lookup must not wait for the
    // lookup's thread to finish.
    check(curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L));
#endif

    // A non-empty SSL_CERT_FILE replaces libcurl's default CA bundle.
    if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile && *caFile) {
        check(curl_easy_setopt(handle, CURLOPT_CAINFO, caFile));
    }
    CurlSlist connectTo = connectToList();
    if (connectTo) check(curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connectTo.get()));

    if (request.timeout) {
        // The limit applies to connecting and to every pause in the transfer,
        // not to the whole exchange, so a large body that keeps moving is not
        // cut off. libcurl measures pauses in whole seconds.
        const double seconds = std::max(*request.timeout, 0.001);
        check(curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                               static_cast<long>(std::ceil(seconds * 1000))));
        check(curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L));
        check(curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                               std::max(1L, static_cast<long>(std::ceil(seconds)))));
    }
    // Always set, capped at MAX_TRANSFER_SECONDS. The max with 1 ms matters because 0 would mean
    // no limit to libcurl; 0.0001 s rounds up to 1 ms.
    const double totalSeconds =
        std::min(request.totalTimeout.value_or(MAX_TRANSFER_SECONDS), MAX_TRANSFER_SECONDS);
    check(curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                           std::max(1L, static_cast<long>(std::ceil(totalSeconds * 1000)))));

    // libcurl does not copy POSTFIELDS data, so the encoded form must stay alive in this frame
    // through the transfer.
    std::string encodedForm;
    CurlMime mime;
    const std::string* bodyText = nullptr;
    // Readers of file-backed parts; they must outlive the transfer.
    std::vector<std::unique_ptr<FileRangeReader>> readers;
    const auto* fileBody = std::get_if<FileBody>(&request.body);
    if (const auto* form = std::get_if<FormBody>(&request.body)) {
        encodedForm = HttpClient::formEncode(form->fields);
        bodyText = &encodedForm;
    } else if (const auto* text = std::get_if<TextBody>(&request.body)) {
        bodyText = &text->text;
    } else if (const auto* json = std::get_if<JsonBody>(&request.body)) {
        bodyText = &json->text;
    } else if (const auto* multipart = std::get_if<MultipartBody>(&request.body)) {
        // The MIME tree is tied to this handle and freed by CurlMime after the transfer.
        mime.reset(curl_mime_init(handle));
        for (const auto& part : multipart->parts) {
            curl_mimepart* field = curl_mime_addpart(mime.get());
            check(curl_mime_name(field, part.name.c_str()));
            if (part.file) {
                auto& reader = *readers.emplace_back(
                    std::make_unique<FileRangeReader>(FileRangeReader{*part.file}));
                // libcurl gets the part's length and this reader. No free callback is passed
                // because `readers` owns the reader.
                check(curl_mime_data_cb(field, static_cast<curl_off_t>(part.file->length),
                                        &FileRangeReader::onRead, &FileRangeReader::onSeek,
                                        nullptr, &reader));
            } else {
                check(curl_mime_data(field, part.data.data(), part.data.size()));
            }
            if (part.fileName) check(curl_mime_filename(field, part.fileName->c_str()));
            if (part.contentType) check(curl_mime_type(field, part.contentType->c_str()));
        }
    }

    const std::string method = toUpperAscii(request.method);
    // POST and PUT count as sending a body even without one, so a bare POST goes out with an empty
    // body.
    const bool sendsBody = bodyText || mime || fileBody || method == "POST" || method == "PUT";
    static const std::string empty;
    // The larger upload buffer applies only when some bytes come from a file.
    if (!readers.empty() || fileBody)
        check(curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, FILE_UPLOAD_BUFFER));
    if (fileBody) {
        auto& reader = *readers.emplace_back(
            std::make_unique<FileRangeReader>(FileRangeReader{fileBody->range}));
        check(curl_easy_setopt(handle, CURLOPT_READFUNCTION, &FileRangeReader::onRead));
        check(curl_easy_setopt(handle, CURLOPT_READDATA, &reader));
        check(curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, &FileRangeReader::onSeek));
        check(curl_easy_setopt(handle, CURLOPT_SEEKDATA, &reader));
        const auto length = static_cast<curl_off_t>(fileBody->range.length);
        // PUT streams through libcurl's upload mode. Any other method uses POST mode with a known
        // size, and the method name is set below (PATCH becomes POST mode plus CUSTOMREQUEST
        // "PATCH").
        if (method == "PUT") {
            check(curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L));
            check(curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, length));
        } else {
            check(curl_easy_setopt(handle, CURLOPT_POST, 1L));
            check(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, length));
        }
    } else if (mime) {
        check(curl_easy_setopt(handle, CURLOPT_MIMEPOST, mime.get()));
    } else if (sendsBody) {
        // The static empty string gives POSTFIELDS valid, lasting data when POST or PUT has no
        // body.
        const std::string& text = bodyText ? *bodyText : empty;
        check(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                               static_cast<curl_off_t>(text.size())));
        check(curl_easy_setopt(handle, CURLOPT_POSTFIELDS, text.data()));
    }
    // HEAD sets no-body mode and GET without a body sets plain GET. POST with a body and PUT with
    // a file keep the mode set above. Everything else, such as DELETE or PUT with JSON, sends its
    // name through CUSTOMREQUEST.
    if (method == "HEAD") {
        check(curl_easy_setopt(handle, CURLOPT_NOBODY, 1L));
    } else if (method == "GET" && !sendsBody) {
        check(curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L));
    } else if ((method != "POST" || !sendsBody) && !(fileBody && method == "PUT")) {
        check(curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str()));
    }

    // Merged headers become the list libcurl sends; the list lives in this frame until the
    // transfer ends.
    CurlSlist headers = headerList(mergedHeaders(request));
    check(curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get()));

    const CURLcode result = runTransfer(handle, multi, request.cancel);
    // A write error with tooLarge set comes from the cap in onBody and is reported with the cap's
    // size.
    if (result == CURLE_WRITE_ERROR && sink.tooLarge)
        throw ResponseTooLarge("The reply is larger than " + std::to_string(request.maxBodyBytes) +
                               " bytes (" + HttpClient::redactUrl(url) + ")");
    // An abort by callback is reported as the refusal of plain HTTP.
    if (result == CURLE_ABORTED_BY_CALLBACK)
        throw RequestError(std::string("Not sent: ") + PLAIN_HTTP_REFUSED + " (" +
                           HttpClient::redactUrl(url) + ")");
    // A write error with limitReached is the intended stop at bodyLimit, so the truncated body is
    // returned as a success.
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && sink.limitReached)) {
        long osError = 0;
        // The system's error number, if any, lets raiseTransferError show the plainest cause.
        curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &osError);
        raiseTransferError(result, errorBuffer, url, osError);
    }

    long status = 0;
    // The code is that of the last response received; it stays 0 if libcurl reports none.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    sink.response.statusCode = static_cast<int>(status);
    return std::move(sink.response);
}

}  // namespace pwg::detail
