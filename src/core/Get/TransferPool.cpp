/*
 * Runs HTTP transfers side by side on one libcurl multi handle. fetch() runs a small request whose
 * body is kept in memory, and add() queues a ranged transfer whose bytes go to the caller's
 * Handlers during run(). Both go through Impl::drive. drive starts each queued transfer once its
 * delay has passed, pumps libcurl, finishes completed transfers, calls onTick about every TICK,
 * and waits in curl_multi_poll between rounds. The libcurl callbacks ask answer() once per
 * transfer whether its body is wanted. Exceptions thrown by handlers inside those callbacks are
 * kept in `failure` and rethrown from drive.
 */
#include "core/Get/TransferPool.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <list>
#include <mutex>

#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Interrupt.hpp"
#include "bases/Kernel/Version.hpp"
#include "bases/Tunnel/ConnectTo.hpp"

namespace pwg::get {

namespace {

// Seconds to connect, and seconds without a byte before a transfer counts
// as stalled (it is then tried again from where it stopped).
constexpr long CONNECT_SECONDS = 30;
// Applied in start() as CURLOPT_LOW_SPEED_LIMIT of 1 byte per second over this many seconds;
// libcurl then ends the transfer with a timeout.
constexpr long STALL_SECONDS = 60;
// libcurl hands the body over in pieces of up to this size: fewer, larger
// writes for a fast link.
constexpr long RECEIVE_BUFFER = 512 * 1024;
// drive's cadence for onTick, and the longest single wait in curl_multi_poll.
constexpr auto TICK = std::chrono::milliseconds(200);

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_global_init runs once per process, whether it is first reached from the constructor or from
// start().
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void check(CURLcode code) {
    if (code != CURLE_OK) throw RuntimeError(std::string("libcurl: ") + curl_easy_strerror(code));
}

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// PWG_CONNECT_TO as libcurl's CURLOPT_CONNECT_TO list.
Slist connectToList() {
    Slist list;
    const char* setting = std::getenv("PWG_CONNECT_TO");
    if (!setting) return list;
    for (const auto& entry : parseConnectTo(setting)) {
        // libcurl's HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT form, with absent ports left empty.
        // Example: host "a", port 443, connect host "b" and no connect port give "a:443:b:".
        const std::string line =
            entry.host + ":" + (entry.port ? std::to_string(*entry.port) : std::string()) + ":" +
            entry.connectHost + ":" + (entry.connectPort ? std::to_string(*entry.connectPort) : "");
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (!grown) throw RuntimeError("Out of memory");
        // release() comes before reset(), because append returns the same head once the list
        // exists. A plain reset would free the list that was just grown. If append fails, `list`
        // still owns the old entries and frees them.
        list.release();
        list.reset(grown);
    }
    return list;
}

}  // namespace

struct TransferPool::Impl {
    struct Transfer {
        int id = 0;
        Range range;
        bool small = false;  // fetch(): kept in `body`
        // fetch() sets this from whether a range was given; add() leaves it true.
        bool ranged = true;
        bool head = false;
        std::string url;
        std::size_t bodyCap = 0;
        // Left at the clock's epoch by fetch(), so such a transfer starts in the first round of
        // drive.
        std::chrono::steady_clock::time_point notBefore{};
        Easy easy;
        Headers headers;
        std::string body;
        long status = 0;
        bool answered = false;
        bool stopped = false;
        bool done = false;
        CURLcode code = CURLE_OK;
        char errorText[CURL_ERROR_SIZE] = {};
        // Set in start() so the static libcurl callbacks can reach the pool.
        Impl* owner = nullptr;
    };

    std::string url;
    std::optional<Credentials> credentials;
    Multi multi;
    Slist connectTo;
    std::string userAgent = std::string("Parcelwing/") + PUBLIC_VERSION + " (pwg get)";
    std::list<Transfer> transfers;  // stable addresses: libcurl holds pointers
    // Set only for the length of run(); when it is null, onBody, onResponse, onDone and onTick are
    // skipped.
    const Handlers* handlers = nullptr;
    // A handler's exception must not unwind through libcurl's C code, so it is stored here and the
    // callback returns 0 to abort that transfer.
    std::exception_ptr failure;

    static size_t onHeader(char* data, size_t size, size_t count, void* user) {
        auto& transfer = *static_cast<Transfer*>(user);
        const size_t n = size * count;
        const std::string line(data, n);
        // Each status line begins a new response head, after a redirect or an interim answer, so
        // the headers of earlier heads are dropped.
        if (line.rfind("HTTP/", 0) == 0) {
            transfer.headers.clear();
            return n;
        }
        if (trim(line).empty()) {
            // The end of one response's head: the final one unless it is an
            // interim answer or a redirect that libcurl follows.
            long status = 0;
            curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
            const bool redirect =
                status >= 300 && status < 400 && transfer.headers.count("location");
            if (status < 200 || redirect) return n;
            // Returning 0 makes libcurl abort the transfer, so an unwanted response stops before
            // any body byte.
            return transfer.owner->answer(transfer, status) ? n : 0;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos) return n;
        const std::string name = lowercase(trim(line.substr(0, colon)));
        const std::string value = trim(line.substr(colon + 1));
        auto [it, inserted] = transfer.headers.emplace(name, value);
        // Repeated header names are joined, so "x: a" and "x: b" give "a, b".
        if (!inserted) it->second += ", " + value;
        return n;
    }

    static size_t onBody(char* data, size_t size, size_t count, void* user) {
        auto& transfer = *static_cast<Transfer*>(user);
        const size_t n = size * count;
        Impl& impl = *transfer.owner;
        // answer() is idempotent, so this only asks when no blank header line already did, and the
        // body is never passed on before the verdict.
        if (!transfer.answered && !impl.answer(transfer, 0)) return 0;
        if (transfer.small) {
            // Example: with a cap of 100, 90 bytes held and a 30-byte piece, 10 bytes are kept and
            // 0 is returned, which aborts the transfer. `stopped` makes fetch treat that as no
            // error.
            if (transfer.body.size() + n > transfer.bodyCap) {
                transfer.body.append(data, transfer.bodyCap - transfer.body.size());
                transfer.stopped = true;
                return 0;
            }
            transfer.body.append(data, n);
            return n;
        }
        try {
            if (impl.handlers && impl.handlers->onBody)
                impl.handlers->onBody(transfer.id, std::span<const char>(data, n));
        } catch (...) {
            impl.failure = std::current_exception();
            return 0;
        }
        return n;
    }

    // The response's status is known; asks the caller whether its body is
    // wanted. `status` 0: read it from the handle.
    bool answer(Transfer& transfer, long status) {
        // Later calls repeat the first verdict: true unless the transfer was refused.
        if (transfer.answered) return !transfer.stopped;
        transfer.answered = true;
        if (status == 0) curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
        transfer.status = status;
        // Small transfers are never offered to the handlers.
        if (transfer.small) return true;
        bool wanted = true;
        try {
            if (handlers && handlers->onResponse)
                wanted = handlers->onResponse(transfer.id, status, transfer.headers);
        } catch (...) {
            failure = std::current_exception();
            wanted = false;
        }
        transfer.stopped = !wanted;
        return wanted;
    }

    void start(Transfer& transfer) {
        globalInit();
        transfer.owner = this;
        transfer.easy.reset(curl_easy_init());
        if (!transfer.easy) throw RuntimeError("libcurl could not create a transfer");
        CURL* easy = transfer.easy.get();
        // fetch() transfers use their own address; add() transfers use the pool's address.
        check(curl_easy_setopt(easy, CURLOPT_URL,
                               transfer.small ? transfer.url.c_str() : url.c_str()));
        // Keeps libcurl from using signals, for example for DNS timeouts.
        check(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
        check(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorText));
        check(curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent.c_str()));
        // The same limit applies to redirects, so a Location header cannot switch the transfer to
        // another protocol.
        check(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
        check(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
        check(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L));
        check(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L));
        check(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, CONNECT_SECONDS));
        check(curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L));
        check(curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, STALL_SECONDS));
        check(curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER));
        check(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::onHeader));
        check(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer));
        check(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::onBody));
        check(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer));
        // Used only when set and not empty; otherwise libcurl's default CA bundle applies.
        if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile && *caFile)
            check(curl_easy_setopt(easy, CURLOPT_CAINFO, caFile));
        if (connectTo) check(curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo.get()));
        if (credentials) {
            check(curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC)));
            check(curl_easy_setopt(easy, CURLOPT_USERNAME, credentials->user.c_str()));
            check(curl_easy_setopt(easy, CURLOPT_PASSWORD, credentials->password.c_str()));
        }
        if (transfer.head) {
            check(curl_easy_setopt(easy, CURLOPT_NOBODY, 1L));
        } else if (transfer.ranged && (transfer.range.start > 0 || transfer.range.end)) {
            // A whole body is asked for without a range, which also suits a
            // server that serves none, and an empty file.
            std::string range = std::to_string(transfer.range.start) + "-";
            // Example: start 100 and end 199 give "100-199", start 100 and no end gives "100-",
            // and start 0 with no end sends no Range header.
            if (transfer.range.end) range += std::to_string(*transfer.range.end);
            // Copied by libcurl.
            check(curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str()));
        }
        // Lets drive map a finished easy handle back to its Transfer.
        check(curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer));
        if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK)
            throw RuntimeError("libcurl could not start a transfer");
    }

    void finish(Transfer& transfer, CURLcode code) {
        curl_multi_remove_handle(multi.get(), transfer.easy.get());
        transfer.code = code;
        transfer.done = true;
        // A transfer that ended without any header or body callback still gets its verdict; a
        // failed one is not asked.
        if (!transfer.answered && code == CURLE_OK) answer(transfer, 0);
        if (transfer.status == 0)
            curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &transfer.status);
    }

    Result resultOf(const Transfer& transfer) const {
        Result result;
        result.status = transfer.status;
        result.stopped = transfer.stopped;
        // A stopped transfer is not ok but carries no error text.
        result.ok = transfer.code == CURLE_OK && !transfer.stopped;
        if (transfer.code != CURLE_OK && !transfer.stopped)
            result.error =
                transfer.errorText[0] ? transfer.errorText : curl_easy_strerror(transfer.code);
        return result;
    }

    // Drives every transfer until those `waitFor` accepts are all done.
    template <class Pending>
    void drive(Pending pending) {
        // The interrupt's wake descriptor is polled only on the interrupt thread, and only when it
        // exists.
        const bool interruptible = interrupt::onInterruptThread() && interrupt::wakeFd() >= 0;
        curl_waitfd wake{interruptible ? interrupt::wakeFd() : -1, CURL_WAIT_POLLIN, 0};
        auto lastTick = std::chrono::steady_clock::now();
        while (pending()) {
            if (interruptible) interrupt::raiseIfRequested();
            const auto now = std::chrono::steady_clock::now();
            auto wait = TICK;
            for (auto& transfer : transfers) {
                // A transfer that has already started or finished is skipped; one still waiting
                // shortens this round's poll to its start time.
                if (transfer.easy || transfer.done) continue;
                if (transfer.notBefore <= now)
                    start(transfer);
                else
                    wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              transfer.notBefore - now));
            }
            int running = 0;
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK)
                throw RuntimeError("libcurl could not run the transfers");
            // A handler's exception surfaces here, from the thread that called run() or fetch().
            if (failure) std::rethrow_exception(std::exchange(failure, nullptr));
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                Transfer* transfer = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
                finish(*transfer, message->data.result);
                if (failure) std::rethrow_exception(std::exchange(failure, nullptr));
                // Small transfers stay in the list for fetch's guard to remove. The id and result
                // are copied first because remove_if destroys the Transfer before onDone runs.
                if (!transfer->small && handlers && handlers->onDone) {
                    const Result result = resultOf(*transfer);
                    const int id = transfer->id;
                    transfers.remove_if([transfer](const Transfer& t) { return &t == transfer; });
                    handlers->onDone(id, result);
                }
            }
            if (std::chrono::steady_clock::now() - lastTick >= TICK) {
                lastTick = std::chrono::steady_clock::now();
                if (handlers && handlers->onTick) handlers->onTick();
            }
            // No wait once nothing is pending, so the loop does not sleep for a TICK after the
            // last transfer.
            if (!pending()) break;
            // Waits at least 1 ms and at most TICK or the time until the next delayed start, and
            // wakes early on the interrupt descriptor or on network activity.
            if (curl_multi_poll(multi.get(), interruptible ? &wake : nullptr, interruptible ? 1 : 0,
                                static_cast<int>(std::max<long>(1, wait.count())),
                                nullptr) != CURLM_OK)
                throw RuntimeError("libcurl could not wait for the transfers");
        }
    }

    // Each handle is removed from the multi handle before clearing the list destroys it through
    // EasyDeleter.
    void abandonAll() {
        for (auto& transfer : transfers)
            if (transfer.easy) curl_multi_remove_handle(multi.get(), transfer.easy.get());
        transfers.clear();
    }
};

TransferPool::TransferPool(std::string url, std::optional<Credentials> credentials)
    : impl_(std::make_unique<Impl>()) {
    globalInit();
    impl_->url = std::move(url);
    impl_->credentials = std::move(credentials);
    impl_->multi.reset(curl_multi_init());
    if (!impl_->multi) throw RuntimeError("libcurl could not create a transfer");
    impl_->connectTo = connectToList();
}

TransferPool::~TransferPool() {
    impl_->abandonAll();
}

void TransferPool::setCredentials(std::optional<Credentials> credentials) {
    impl_->credentials = std::move(credentials);
}

SmallResponse TransferPool::fetch(const std::string& url, bool head, std::size_t bodyCap,
                                  std::optional<Range> range) {
    // std::list keeps this reference valid while drive adds and removes other transfers.
    auto& transfer = impl_->transfers.emplace_back();
    transfer.small = true;
    transfer.ranged = range.has_value();
    if (range) transfer.range = *range;
    transfer.head = head;
    transfer.url = url;
    transfer.bodyCap = bodyCap;
    // The guard takes the transfer out of the pool whether drive returns or throws.
    struct Remove {
        Impl& impl;
        Impl::Transfer* transfer;
        ~Remove() {
            if (transfer->easy && !transfer->done)
                curl_multi_remove_handle(impl.multi.get(), transfer->easy.get());
            impl.transfers.remove_if([this](const Impl::Transfer& t) { return &t == transfer; });
        }
    } remove{*impl_, &transfer};
    // drive pumps every transfer in the pool, so any queued by add() also make progress during a
    // fetch.
    impl_->drive([&] { return !transfer.done; });

    // A transfer stopped at `bodyCap` returns normally, with the body cut to the cap.
    if (transfer.code != CURLE_OK && !transfer.stopped) {
        const std::string why =
            transfer.errorText[0] ? transfer.errorText : curl_easy_strerror(transfer.code);
        // Includes a stall, since libcurl's low-speed limit ends with CURLE_OPERATION_TIMEDOUT.
        if (transfer.code == CURLE_OPERATION_TIMEDOUT) throw TimeoutError(why);
        throw ConnectionError(why);
    }
    return SmallResponse{.status = transfer.status,
                         .headers = std::move(transfer.headers),
                         .body = std::move(transfer.body)};
}

// Only queues the transfer; nothing is started until run() or a fetch() drives the pool.
void TransferPool::add(int id, Range range, std::chrono::milliseconds delay) {
    auto& transfer = impl_->transfers.emplace_back();
    transfer.id = id;
    transfer.range = range;
    transfer.notBefore = std::chrono::steady_clock::now() + delay;
}

// Returns once the list is empty; an onDone handler may add() further transfers, which keeps the
// loop going.
void TransferPool::run(const Handlers& handlers) {
    impl_->handlers = &handlers;
    struct Reset {
        Impl& impl;
        ~Reset() {
            impl.handlers = nullptr;
            // Only when unwinding, for example from an interrupt or a handler's exception, are the
            // remaining transfers abandoned; a normal return already leaves the list empty.
            if (std::uncaught_exceptions() > 0) impl.abandonAll();
        }
    } reset{*impl_};
    impl_->drive([this] { return !impl_->transfers.empty(); });
}

}  // namespace pwg::get
