#include "bases/Progress/SharePrinter.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <type_traits>

#include "bases/Kernel/Output.hpp"
#include "bases/Utils/Clipboard.hpp"
#include "bases/Utils/QrCode.hpp"

namespace pwg {

namespace {

std::string plural(std::uint64_t count, const std::string& one, const std::string& many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

SharePrinter::SharePrinter(SharePrinterOptions options) : options_(std::move(options)) {
    if (!options_.sizeFormatter) options_.sizeFormatter = defaultSizeFormatter();
}

SharePrinter::~SharePrinter() {
    // Bars still open are closed where they stand, never left half-drawn.
    std::map<int, std::shared_ptr<Progress>> open;
    {
        std::lock_guard lock(mutex_);
        open.swap(transfers_);
    }
    for (auto& [id, progress] : open) progress->finishBar();
}

std::string SharePrinter::summary(const share_event::ShareEnded& ended,
                                  const SizeFormatter& format) {
    const SizeFormatter& formatter = format ? format : defaultSizeFormatter();
    return "Share ended: " +
           plural(static_cast<std::uint64_t>(std::max(0, ended.downloads)), "download completed",
                  "downloads completed") +
           ", " +
           plural(static_cast<std::uint64_t>(std::max(0, ended.interrupted)),
                  "transfer interrupted", "transfers interrupted") +
           ", " + formatter(static_cast<std::int64_t>(ended.bytes)) + " sent.";
}

void SharePrinter::onShareEvent(const ShareEvent& event) {
    std::visit([this](const auto& typed) { on(typed); }, event);
}

void SharePrinter::line(const std::string& text) const {
    if (options_.lineOutput)
        options_.lineOutput(text);
    else
        flushPrint(text);
}

// The link as a QR code under the printed link, in colours of its own on a
// terminal so that it reads the same on dark and light themes.
void SharePrinter::printQrCode(const std::string& link) const {
    const bool terminal = ::isatty(::fileno(humanOutput())) == 1;
    for (const auto& row : qrHalfBlockLines(QrCode::encode(link), terminal)) line(row);
    line("");
}

void SharePrinter::announceLink(const std::string& link) {
    if (options_.qr) printQrCode(link);
    if (options_.copyToClipboard) copy2Clipboard(link);
}

std::shared_ptr<Progress> SharePrinter::progressOf(int id) {
    std::lock_guard lock(mutex_);
    auto it = transfers_.find(id);
    return it == transfers_.end() ? nullptr : it->second;
}

std::shared_ptr<Progress> SharePrinter::takeProgress(int id) {
    std::lock_guard lock(mutex_);
    auto it = transfers_.find(id);
    if (it == transfers_.end()) return nullptr;
    auto progress = std::move(it->second);
    transfers_.erase(it);
    return progress;
}

void SharePrinter::on(const share_event::ArchiveReady& event) {
    const auto folders = event.entries - event.files;
    line("Sharing " + plural(event.files, "file", "files") +
         (folders ? " in " + plural(folders, "folder", "folders") : std::string()) + ", " +
         options_.sizeFormatter(static_cast<std::int64_t>(event.bytes)) + ", as " + event.name +
         " (" + options_.sizeFormatter(static_cast<std::int64_t>(event.size)) + ")");
    line("");
}

void SharePrinter::on(const share_event::TunnelStarting& event) {
    if (event.tunnelType != "default") line("Using tunnel: " + event.tunnelType);
    line("Establishing tunnel connection...");
    line("");
}

void SharePrinter::on(const share_event::TunnelReady& event) {
    if (event.tunnelType != "lan") return;
    line("Sharing on the local network only (no tunnel): " + event.listenAddress.value_or("") +
         " on " + event.interfaceName.value_or(""));
    line("");
}

void SharePrinter::on(const share_event::LinkReady& event) {
    if (!options_.linkForRecipient) return;
    line("Please share the link below with the person you'd like to share the file with.");
    line(event.link);
    line("");
    announceLink(event.link);
    if (options_.authUser) {
        line("Authentication enabled - Username: " + *options_.authUser);
        line("");
    }
    line("Please keep the application running so the recipient can download the file.");
    if (options_.commandLine) line("Press Ctrl+C to terminate the program when done.");
    line("");
}

void SharePrinter::on(const share_event::TunnelLost&) {
    line("Tunnel connection lost, reconnecting…");
}

void SharePrinter::on(const share_event::TunnelRestored& event) {
    // Only the service uses a link made for it: a tunnel that comes back
    // needs no word to the sharer.
    if (!options_.linkForRecipient) return;
    if (!event.linkChanged) {
        line("Tunnel connection restored; the link still works.");
        return;
    }
    line("Tunnel connection restored at a new address; please share this link instead:");
    line(event.link);
    line("");
    announceLink(event.link);
}

void SharePrinter::on(const share_event::TunnelFailed& event) {
    line(event.reason);
}

void SharePrinter::on(const share_event::DigestComputed& event) {
    if (event.sha256.empty())
        line("The file's SHA-256 could not be computed: " + event.error);
    else
        line("SHA-256: " + event.sha256);
}

void SharePrinter::on(const share_event::TransferStarted& event) {
    ProgressEnvironment environment = options_.environment;
    environment.label = event.label;
    auto progress = std::make_shared<Progress>(
        static_cast<std::int64_t>(event.size), options_.sizeFormatter, options_.lineOutput,
        options_.logInterval, options_.useBars, std::move(environment));
    // A resumed download's line starts where its range does.
    if (event.start > 0) progress->update(static_cast<std::int64_t>(event.start));
    {
        std::lock_guard lock(mutex_);
        transfers_[event.id] = progress;
    }
    if (event.fellBack) line(event.label + ": no direct path, the recipient switched to the link");
}

void SharePrinter::on(const share_event::TransferProgress& event) {
    if (auto progress = progressOf(event.id))
        progress->update(static_cast<std::int64_t>(event.position));
}

void SharePrinter::on(const share_event::TransferCompleted& event) {
    auto progress = takeProgress(event.id);
    if (!progress) return;
    // The final line of the window's log, whatever the interval.
    progress->update(static_cast<std::int64_t>(event.position), true);
    progress->finishBar();
}

void SharePrinter::on(const share_event::TransferInterrupted& event) {
    if (auto progress = takeProgress(event.id)) progress->finishBar();
    // Rounded down, so a transfer cut short never reads 100 %.
    const std::uint64_t percent =
        event.size == 0 ? 0
                        : static_cast<std::uint64_t>(static_cast<long double>(event.position) *
                                                     100 / event.size);
    const auto& format = options_.sizeFormatter;
    line(event.label + ": Recipient disconnected at " + std::to_string(percent) + " % (" +
         format(static_cast<std::int64_t>(event.position)) + " of " +
         format(static_cast<std::int64_t>(event.size)) + ")");
}

void SharePrinter::on(const share_event::LimitReached& event) {
    line("Maximum downloads (" + std::to_string(event.limit) + ") reached. Shutting down server.");
}

void SharePrinter::on(const share_event::TimeoutReached& event) {
    line("Timeout (" + std::to_string(event.seconds) + " seconds) reached. Shutting down server.");
}

void SharePrinter::on(const share_event::WaitingForTransfers& event) {
    line("Waiting for " + std::to_string(event.count) + " transfer" +
         (event.count == 1 ? "" : "s") + " in flight to end (Ctrl+C stops at once)...");
}

void SharePrinter::on(const share_event::Notice& event) {
    line(event.text);
}

void SharePrinter::on(const share_event::ShareEnded& event) {
    line(summary(event, options_.sizeFormatter));
}

// The failure itself reaches the sharer through the error report or the
// refusal line of whoever caught it.
void SharePrinter::on(const share_event::ShareFailed&) {}

}  // namespace pwg
