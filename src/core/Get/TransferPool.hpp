#pragma once
// The downloads of `pwg get` on libcurl: several GETs of byte ranges of one
// URL run at once on one thread, each handing its body to the caller as it
// arrives, so nothing of the file is held beyond libcurl's own buffers.
// Small requests (the share's info, a HEAD) run on the same settings.
//
// Unlike the program's service client (bases/Http), a download may take as
// long as it keeps moving, its body has no size cap, and plain http is
// allowed to any host: the recipient asked for this link, which may be a
// share on the local network. Protocols are limited to http and https.
// SSL_CERT_FILE and PWG_CONNECT_TO are honoured as everywhere else.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pwg::get {

using Headers = std::map<std::string, std::string>;  // names in lower case

struct Credentials {
    std::string user;
    std::string password;
};

struct SmallResponse {
    long status = 0;
    Headers headers;
    std::string body;  // at most the cap asked for
};

class TransferPool {
  public:
    // A range of the URL's bytes: [start, end], or from start to the end.
    struct Range {
        std::uint64_t start = 0;
        std::optional<std::uint64_t> end{};
    };

    struct Result {
        bool ok = false;       // the body came whole
        long status = 0;       // 0 when no response arrived
        std::string error;     // why not, in a few words
        bool stopped = false;  // the caller's onResponse declined the body
    };

    struct Handlers {
        // The status and headers of a response, before its body. False
        // declines the body: the transfer ends at once, with `stopped`.
        std::function<bool(int id, long status, const Headers& headers)> onResponse;
        // A piece of a body. An exception ends every transfer and leaves run().
        std::function<void(int id, std::span<const char> data)> onBody;
        // The transfer is over; the handler may add() others (a retry).
        std::function<void(int id, const Result& result)> onDone;
        // Called about every 200 ms while transfers run (progress, state).
        std::function<void()> onTick;
    };

    TransferPool(std::string url, std::optional<Credentials> credentials);
    ~TransferPool();
    TransferPool(const TransferPool&) = delete;
    TransferPool& operator=(const TransferPool&) = delete;

    void setCredentials(std::optional<Credentials> credentials);

    // One request, run to its end: GET (body kept up to `bodyCap` bytes, of
    // `range` when given) or HEAD, of `url` (the link or another path of the
    // same share). Transport failures throw ConnectionError or TimeoutError.
    SmallResponse fetch(const std::string& url, bool head, std::size_t bodyCap,
                        std::optional<Range> range = std::nullopt);

    // Queues a GET of `range` under `id`, started `delay` from now.
    void add(int id, Range range,
             std::chrono::milliseconds delay = std::chrono::milliseconds::zero());
    // Runs until no transfer is queued or running. Ctrl+C throws UserInterrupt.
    void run(const Handlers& handlers);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pwg::get
