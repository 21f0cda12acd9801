#pragma once
// The observer that tells the sharer what a share does, in lines: on the
// terminal with a live bar per transfer, or in the window's output area with
// a plain progress line at most once per interval.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bases/Progress/Progress.hpp"
#include "bases/Progress/ShareEvents.hpp"

namespace pwg {

struct SharePrinterOptions {
    // A live bar per transfer (the command line) or plain progress lines
    // every `logInterval` seconds (the window).
    bool useBars = false;
    double logInterval = 1.0;
    // The command line adds how to stop the share under the link.
    bool commandLine = false;
    // The link is the recipient's: it is announced with what to do next,
    // copied to the clipboard and, with `qr`, drawn as a QR code. A link made
    // for the service alone (the pull upload) is not announced.
    bool linkForRecipient = true;
    bool qr = false;
    bool copyToClipboard = true;
    // The user name of a password-protected link.
    std::optional<std::string> authUser;
    // Where lines go (default flushPrint), how sizes read (default
    // formatSize), and the bars' terminal and clock.
    LoggerCallback lineOutput;
    SizeFormatter sizeFormatter;
    ProgressEnvironment environment;
};

class SharePrinter final : public ShareObserver {
  public:
    explicit SharePrinter(SharePrinterOptions options);
    ~SharePrinter() override;

    void onShareEvent(const ShareEvent& event) override;

    // "Share ended: 2 downloads completed, 1 transfer interrupted, 12M sent."
    static std::string summary(const share_event::ShareEnded& ended,
                               const SizeFormatter& format = {});

  private:
    void line(const std::string& text) const;
    void announceLink(const std::string& link);
    void printQrCode(const std::string& link) const;
    std::shared_ptr<Progress> progressOf(int id);
    std::shared_ptr<Progress> takeProgress(int id);

    void on(const share_event::ArchiveReady& event);
    void on(const share_event::TunnelStarting& event);
    void on(const share_event::TunnelReady& event);
    void on(const share_event::LinkReady& event);
    void on(const share_event::TunnelLost& event);
    void on(const share_event::TunnelRestored& event);
    void on(const share_event::TunnelFailed& event);
    void on(const share_event::DigestComputed& event);
    void on(const share_event::TransferStarted& event);
    void on(const share_event::TransferProgress& event);
    void on(const share_event::TransferCompleted& event);
    void on(const share_event::TransferInterrupted& event);
    void on(const share_event::LimitReached& event);
    void on(const share_event::TimeoutReached& event);
    void on(const share_event::WaitingForTransfers& event);
    void on(const share_event::Notice& event);
    void on(const share_event::ShareEnded& event);
    void on(const share_event::ShareFailed& event);

    SharePrinterOptions options_;
    std::mutex mutex_;
    std::map<int, std::shared_ptr<Progress>> transfers_;
};

}  // namespace pwg
