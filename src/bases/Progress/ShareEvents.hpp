#pragma once
// What happens during one share, as typed events, and the observers that
// turn them into output: the terminal printer, the `--events` NDJSON writer
// and the window each observe the same events. The parts that do the work
// (the share, its server, the direct transfers, the tunnel) report here and
// never print; only observers write anything the sharer or a script reads.
//
// Observers may be called from any thread the share runs (the accept loop,
// a connection, the WebRTC loop, the tunnel's worker, the digest thread);
// an observer guards its own state. Events of one transfer arrive in order.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pwg {

enum class TransferRoute {
    LINK,    // HTTP through the share link
    DIRECT,  // a WebRTC data channel
};

// "link" or "direct", as the event stream names a route.
inline const char* routeName(TransferRoute route) {
    return route == TransferRoute::DIRECT ? "direct" : "link";
}

namespace share_event {

// A folder or several files are shared as one archive named `name`:
// `entries` files and folders in it, `files` of them files, `bytes` of the
// files together, `size` of the whole archive. Before the tunnel starts.
struct ArchiveReady {
    std::string name;
    std::uint64_t entries = 0;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t size = 0;
};

// The tunnel (or the local network) is being set up; `tunnelType` is
// "default" for the built-in tunnel.
struct TunnelStarting {
    std::string tunnelType;
};

// The share can be reached: through a tunnel at `server` (host, or host and
// port), or, for `tunnelType` "lan", on the local network at `server`,
// listening on `listenAddress` of `interfaceName`.
struct TunnelReady {
    std::string tunnelType;
    std::string server;
    std::optional<std::string> interfaceName;
    std::optional<std::string> listenAddress;
};

// The link to hand to the recipient is known (first time).
struct LinkReady {
    std::string link;
};

// The tunnel dropped; the share tries to get it back.
struct TunnelLost {
    std::string tunnelType;
};

// The tunnel is back; `linkChanged` when the server gave another address, in
// which case `link` is the one to hand out from now on.
struct TunnelRestored {
    std::string tunnelType;
    std::string server;
    std::string link;
    bool linkChanged = false;
};

// The tunnel could not be restored: the share ends.
struct TunnelFailed {
    std::string reason;
};

// The file's SHA-256 (hex) and the seconds it took, or why it could not be
// computed (`sha256` empty, `error` set).
struct DigestComputed {
    std::string sha256;
    double seconds = 0;
    std::string error;
};

// A transfer of the file began. `label` leads its lines ("#2 direct");
// `range` is set for a transfer of part of the file (first and last byte);
// `fellBack` when a recipient whose direct transfer failed switched to the link.
struct TransferStarted {
    int id = 0;
    TransferRoute route = TransferRoute::LINK;
    std::string label;
    std::uint64_t size = 0;
    std::uint64_t start = 0;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
    bool fellBack = false;
};

// More of a transfer went out: `position` is the file offset after the last
// byte sent, `bytes` what this transfer has sent. Reported for every chunk:
// an observer that writes less often keeps its own pace.
struct TransferProgress {
    int id = 0;
    TransferRoute route = TransferRoute::LINK;
    std::uint64_t position = 0;
    std::uint64_t bytes = 0;
    std::uint64_t size = 0;
};

// Everything the transfer was meant to send went out; `counted` when that
// completed a download.
struct TransferCompleted {
    int id = 0;
    TransferRoute route = TransferRoute::LINK;
    std::string label;
    std::uint64_t bytes = 0;
    std::uint64_t position = 0;
    std::uint64_t size = 0;
    bool counted = false;
};

// The recipient left or sending failed at `position`; `counted` when what it
// delivered completed a download all the same.
struct TransferInterrupted {
    int id = 0;
    TransferRoute route = TransferRoute::LINK;
    std::string label;
    std::uint64_t bytes = 0;
    std::uint64_t position = 0;
    std::uint64_t size = 0;
    bool counted = false;
};

// The download limit was reached: the share takes no new transfers.
struct LimitReached {
    int downloads = 0;
    int limit = 0;
};

// The share's time-out was reached: the share takes no new transfers.
struct TimeoutReached {
    int seconds = 0;
};

// A share that ends waits for the transfers still sending.
struct WaitingForTransfers {
    int count = 0;
};

// A line for the sharer that has no event of its own (the download hooks'
// notices, the page's debug log); scripts do not see it.
struct Notice {
    std::string text;
};

// What a whole share delivered, reported once when it ends. `reason`:
// "limit", "timeout", "stopped", "interrupted" (Ctrl+C) or "error".
struct ShareEnded {
    std::string reason;
    int downloads = 0;
    int interrupted = 0;  // transfers cut short, those still open included
    std::uint64_t bytes = 0;
};

// The share failed; `message` says why, in the words shown to the sharer.
struct ShareFailed {
    std::string message;
};

}  // namespace share_event

using ShareEvent =
    std::variant<share_event::ArchiveReady, share_event::TunnelStarting, share_event::TunnelReady, share_event::LinkReady,
                 share_event::TunnelLost, share_event::TunnelRestored, share_event::TunnelFailed,
                 share_event::DigestComputed, share_event::TransferStarted,
                 share_event::TransferProgress, share_event::TransferCompleted,
                 share_event::TransferInterrupted, share_event::LimitReached,
                 share_event::TimeoutReached, share_event::WaitingForTransfers, share_event::Notice,
                 share_event::ShareEnded, share_event::ShareFailed>;

class ShareObserver {
  public:
    virtual ~ShareObserver() = default;
    virtual void onShareEvent(const ShareEvent& event) = 0;
};

// Hands each event to every observer added, in the order they were added.
// Observers are added before the share starts and may be added later from
// any thread; an observer that throws is skipped for that event.
class ShareObservers final : public ShareObserver {
  public:
    void add(std::shared_ptr<ShareObserver> observer) {
        if (!observer) return;
        std::lock_guard lock(mutex_);
        observers_.push_back(std::move(observer));
    }

    void onShareEvent(const ShareEvent& event) override {
        std::vector<std::shared_ptr<ShareObserver>> observers;
        {
            std::lock_guard lock(mutex_);
            observers = observers_;
        }
        for (const auto& observer : observers) {
            try {
                observer->onShareEvent(event);
            } catch (...) {
                // One broken observer (a closed pipe, a window that went
                // away) must not end the share or starve the others.
            }
        }
    }

    bool empty() const {
        std::lock_guard lock(mutex_);
        return observers_.empty();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<ShareObserver>> observers_;
};

// An observer made of one function, for small observers and tests.
template <class Function>
class FunctionShareObserver final : public ShareObserver {
  public:
    explicit FunctionShareObserver(Function function) : function_(std::move(function)) {}
    void onShareEvent(const ShareEvent& event) override { function_(event); }

  private:
    Function function_;
};

template <class Function>
std::shared_ptr<ShareObserver> makeShareObserver(Function function) {
    return std::make_shared<FunctionShareObserver<Function>>(std::move(function));
}

}  // namespace pwg
