/*
 * Downloads one share link into a DownloadOutput, as plain bytes or as an end-to-end encrypted
 * stream. run parses the link and reads the share's JSON description, then takes runEncrypted when
 * the link carries a key and runPlain otherwise. Unless the download is sequential, each first
 * probes the stream (a HEAD, or a first byte range holding the encrypted header and description)
 * to learn its length and open the output, then splits the missing ranges into segments.
 * runSegments drives those segments through the TransferPool, with retries, a password prompt and
 * periodic state saves. Plain bytes go straight to the output, while encrypted ones pass through a
 * RecordAssembler whose events open the output and write the content. finish compares the output's
 * SHA-256 with the expected digest, then commits or discards.
 */
#include "core/Get/Downloader.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>

#include "bases/Content/Aes128Gcm.hpp"
#include "bases/Content/EncryptedLayout.hpp"
#include "bases/Kernel/Hex.hpp"
#include "bases/Kernel/Interrupt.hpp"
#include "bases/Kernel/Output.hpp"
#include "bases/Progress/Progress.hpp"
#include "bases/Settings/Constants.hpp"
#include "bases/Utils/BoundedJson.hpp"
#include "bases/Utils/FormatSize.hpp"
#include "core/Get/DownloadOutput.hpp"
#include "core/Get/PasswordPrompt.hpp"
#include "core/Get/RecordAssembler.hpp"
#include "core/Get/SaveName.hpp"
#include "core/Get/ShareLink.hpp"
#include "core/Get/TransferPool.hpp"

namespace pwg::get {

namespace {

// A transfer that fails is tried again from where it stopped, after 1, 2, 4
// and 8 seconds; the fifth failure of one range ends the download.
constexpr int MAX_ATTEMPTS = 5;
// Ranges smaller than this are not split further between connections.
constexpr std::uint64_t MIN_RANGE = 1024 * 1024;
// The largest body read from the share's description URL: 64 KiB.
constexpr std::size_t INFO_CAP = 64 * 1024;
// A share computes its digest while it serves; a download that was quicker
// asks again for up to a minute.
constexpr int DIGEST_POLLS = 30;
// 30 polls, 2 seconds apart, wait about 60 seconds in all.
constexpr auto DIGEST_POLL_INTERVAL = std::chrono::seconds(2);

// The server asked for a password in the middle of a run.
struct NeedPassword {};

// Only 64 lower-case hex characters pass, so a digest in upper case is ignored as if it were
// absent.
bool isHexDigest(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::optional<std::uint64_t> parseNumber(const std::string& text) {
    std::uint64_t value = 0;
    // The whole text must be consumed: "12a", "-1", "+5", an empty text and values above 2^64-1
    // all give nullopt.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// "bytes FIRST-LAST/TOTAL": first and total.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parseContentRange(const std::string& value) {
    if (value.rfind("bytes ", 0) != 0) return std::nullopt;
    const auto dash = value.find('-', 6);
    const auto slash = value.find('/', 6);
    if (dash == std::string::npos || slash == std::string::npos || dash > slash)
        return std::nullopt;
    const auto first = parseNumber(value.substr(6, dash - 6));
    const auto total = parseNumber(value.substr(slash + 1));
    if (!first || !total) return std::nullopt;
    return std::pair(*first, *total);
}

std::string header(const Headers& headers, const std::string& name) {
    // A header that is absent reads as an empty string.
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

[[noreturn]] void raiseGone(long status) {
    if (status == 410)
        throw ShareGone("The share has ended or reached its download limit (HTTP 410)");
    if (status == 403) throw ShareGone("The share refused the download (HTTP 403)");
    throw ShareGone("The link serves no file (HTTP " + std::to_string(status) +
                    "): the share has ended, or the link is not complete");
}

// These statuses end the download at once, with raiseGone choosing the message.
bool isGone(long status) {
    return status == 403 || status == 404 || status == 410;
}

bool isRetryable(long status) {
    // Retried: 0 (no answer at all), 408, 429, and every status of 500 and above.
    return status == 0 || status == 408 || status == 429 || status >= 500;
}

struct Segment {
    // next is the next byte to ask for, and advances as body bytes arrive, so a retry continues
    // from there. failures counts the retries of this segment across runs of the pool.
    std::uint64_t next = 0;
    std::optional<std::uint64_t> end{};  // exclusive; none: to the end
    int failures = 0;
    bool finished = false;
};

// The missing parts of the stream split into at most `connections`
// segments of similar length.
std::vector<Segment> plan(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& gaps,
                          int connections) {
    // With 10 MiB missing and 4 connections, share is ceil(10 MiB / 4) = 2.5 MiB, giving four
    // segments. Gaps are split one by one, so three 1 MiB gaps with 2 connections give three
    // segments. No gaps give no segments.
    std::uint64_t total = 0;
    for (const auto& [begin, end] : gaps) total += end - begin;
    const std::uint64_t share =
        std::max<std::uint64_t>(MIN_RANGE, (total + connections - 1) / connections);
    std::vector<Segment> segments;
    for (const auto& [begin, end] : gaps) {
        for (std::uint64_t at = begin; at < end;) {
            const std::uint64_t stop = std::min(end, at + share);
            segments.push_back(Segment{.next = at, .end = stop});
            at = stop;
        }
    }
    return segments;
}

}  // namespace

struct Downloader::Impl {
    GetOptions options;
    ShareLink link;
    std::unique_ptr<TransferPool> pool;
    std::optional<Credentials> credentials;

    // infoRead is set only after a JSON object arrived, and it decides whether waiting for the
    // digest makes sense.
    bool infoRead = false;
    bool infoEncrypted = false;
    std::optional<std::string> infoSha256;

    // The length and etag come from the first answer that carries them, and later answers are
    // checked against the length.
    std::optional<std::uint64_t> streamLength;
    std::string etag;
    std::unique_ptr<DownloadOutput> output;
    std::unique_ptr<Progress> progress;
    // progressBase is the bytes already in the resumed part, and received is the bytes this run
    // has taken in. Their sum drives the progress.
    std::uint64_t progressBase = 0;
    std::uint64_t received = 0;

    std::unique_ptr<RecordAssembler> assembler;
    std::optional<EncryptedMetadata> metadata;
    std::optional<std::string> sealedSha256;

    bool toStandardOutput() const { return options.output == std::string("-"); }
    // Standard output, a device or a pipe: one stream, in order.
    bool toStream() const { return options.output && isStreamOutput(*options.output); }
    // Sequential means one unranged segment with no probe: one connection without resume, or a
    // stream target that cannot take bytes out of order.
    bool sequential() const { return (options.connections <= 1 && !options.resume) || toStream(); }

    void askForPassword() {
        // Credentials already set mean the password just given was refused, so the prompt appears
        // at most once per run.
        if (credentials) throw AccessRefused("The password was not accepted");
        // The user is chosen from the option first, then the link's user, then the default name.
        const std::string user =
            options.user.value_or(link.user.value_or(std::string(DEFAULT_AUTH_USER_NAME)));
        const auto password = askPassword("Password for " + user + ": ");
        if (!password || password->empty())
            throw AccessRefused(
                "The link is protected by a password: run pwg get at a terminal to type it, or "
                "give it on standard input");
        credentials = Credentials{.user = user, .password = *password};
        pool->setCredentials(credentials);
    }

    // GET or HEAD with a password asked for once when the share wants one.
    SmallResponse fetch(const std::string& url, bool head, std::size_t cap,
                        std::optional<TransferPool::Range> range = std::nullopt) {
        SmallResponse response = pool->fetch(url, head, cap, range);
        // A 401 triggers the prompt and exactly one retry with the new credentials.
        if (response.status == 401) {
            askForPassword();
            response = pool->fetch(url, head, cap, range);
            if (response.status == 401) throw AccessRefused("The password was not accepted");
        }
        return response;
    }

    // What the share says about itself; nothing for a link that has no
    // description (an upload's link).
    void readInfo() {
        const SmallResponse response = fetch(link.infoUrl, false, INFO_CAP);
        // A non-200 answer, bad JSON or a non-object leaves the flags as they were. The call
        // repeats in sharerDigest, and infoEncrypted is recomputed each time it succeeds.
        if (response.status != 200) return;
        nlohmann::json json;
        try {
            json = parseBoundedJson<nlohmann::json>(response.body);
        } catch (const JsonDecodeError&) {
            return;
        }
        if (!json.is_object()) return;
        infoRead = true;
        const auto sha256 = json.find("sha256");
        if (sha256 != json.end() && sha256->is_string() && isHexDigest(sha256->get<std::string>()))
            infoSha256 = sha256->get<std::string>();
        const auto kind = json.find("kind");
        infoEncrypted = kind != json.end() && kind->is_string() && *kind == "encrypted";
    }

    std::filesystem::path outputPath(const std::string& proposed) const {
        // An -o target is used exactly as given. Otherwise the name proposed by the share passes
        // through safeFileName.
        if (options.output) return *options.output;
        return safeFileName(proposed);
    }

    void openOutput(const std::string& proposedName, std::uint64_t length,
                    const std::string& identity) {
        if (toStandardOutput()) {
            output = openStandardOutput();
        } else {
            // Replacing an existing file is allowed only when -o named it, and resuming only with
            // -c.
            output = openFileOutput(FileOutputOptions{
                .path = outputPath(proposedName),
                .resume = options.resume,
                .replace = options.output.has_value(),
                .state =
                    DownloadState{.link = link.url, .streamLength = length, .identity = identity},
            });
            const std::uint64_t kept = output->state().done.total();
            if (kept > 0)
                flushPrint("Continuing " + output->displayName() + ".part: " + formatSize(kept) +
                           " of " + formatSize(length) + " already there");
        }
        // For standard output the state is empty, so the base is 0.
        progressBase = output->state().done.total();
        progress = std::make_unique<Progress>(
            static_cast<std::int64_t>(length), SizeFormatter{}, LoggerCallback{}, 1.0, true,
            ProgressEnvironment{.label = toStream()
                                             ? safeFileName(proposedName)
                                             : outputPath(proposedName).filename().string()});
        progress->update(static_cast<std::int64_t>(progressBase));
    }

    // Runs the segments to their ends, each from where it stands, asking for
    // a password when the share wants one. `first` sees the first answer.
    void runSegments(std::vector<Segment>& segments,
                     const std::function<void(std::uint64_t, std::span<const char>)>& sink,
                     const std::function<void(long, const Headers&)>& first) {
        // answered makes sure first runs once, on the first accepted answer of any segment.
        bool answered = false;
        TransferPool::Handlers handlers;
        handlers.onResponse = [&](int id, long status, const Headers& headers) {
            Segment& segment = segments[static_cast<std::size_t>(id)];
            if (status == 401) throw NeedPassword{};
            if (isGone(status)) raiseGone(status);
            std::optional<std::uint64_t> length;
            if (status == 206) {
                const auto range = parseContentRange(header(headers, "content-range"));
                // A 206 must start exactly at the segment's next byte, and its total becomes the
                // stream length.
                if (!range || range->first != segment.next)
                    throw Error("The share answered another byte range than the one asked for");
                length = range->second;
            } else if (status == 200) {
                // A 200 to a request that starts past 0 means the server ignored the Range, so the
                // body would start at byte 0.
                if (segment.next != 0)
                    throw Error(
                        "The share does not serve byte ranges: run again without -c and -x");
                length = parseNumber(header(headers, "content-length"));
            } else {
                return false;
            }
            const std::string tag = header(headers, "etag");
            // Every answer that gives a length must agree with the first one, so a file replaced
            // mid-run, or between runs, is caught.
            if (streamLength && length && *length != *streamLength)
                throw Error("The shared file changed during the download: start again without -c");
            if (!streamLength) streamLength = length;
            if (etag.empty()) etag = tag;
            if (!answered) {
                answered = true;
                if (first) first(status, headers);
            }
            return true;
        };
        handlers.onBody = [&](int id, std::span<const char> data) {
            Segment& segment = segments[static_cast<std::size_t>(id)];
            // A body running past the segment's exclusive end is refused before it reaches the
            // sink.
            if (segment.end && segment.next + data.size() > *segment.end)
                throw Error("The share sent more than the byte range asked for");
            sink(segment.next, data);
            segment.next += data.size();
            received += data.size();
        };
        handlers.onDone = [&](int id, const TransferPool::Result& result) {
            Segment& segment = segments[static_cast<std::size_t>(id)];
            // An open-ended segment uses the stream length, or 0 when it is unknown.
            const std::uint64_t end = segment.end ? *segment.end : streamLength.value_or(0);
            // An open-ended segment with no known length is finished as soon as the transfer ends
            // well.
            if (result.ok && (segment.next >= end || (!segment.end && !streamLength))) {
                segment.finished = true;
                return;
            }
            // A declined answer (an error status) is tried again only when
            // the server may answer otherwise later; a transfer cut short or
            // never answered always is.
            if (result.stopped && !isRetryable(result.status))
                throw Error("The share answered HTTP " + std::to_string(result.status));
            if (++segment.failures >= MAX_ATTEMPTS)
                throw ConnectionError("The download failed: " +
                                      (result.error.empty()
                                           ? "HTTP " + std::to_string(result.status)
                                           : result.error));
            // failures 1 to 4 give delays of 1, 2, 4 and 8 seconds. The range's end is inclusive,
            // hence the minus one.
            const auto delay = std::chrono::seconds(1 << (segment.failures - 1));
            pool->add(id,
                      {segment.next, segment.end ? std::optional(*segment.end - 1) : std::nullopt},
                      delay);
        };
        handlers.onTick = [&] {
            if (progress) progress->update(static_cast<std::int64_t>(progressBase + received));
            // A throttled save keeps NAME.part.json at most a second behind while bytes arrive.
            if (output) output->saveState(true);
        };

        while (true) {
            // After a password prompt, every unfinished segment is added again from its own next
            // byte, so bytes already received are not fetched twice.
            for (std::size_t i = 0; i < segments.size(); ++i) {
                const Segment& segment = segments[i];
                if (segment.finished) continue;
                pool->add(
                    static_cast<int>(i),
                    {segment.next, segment.end ? std::optional(*segment.end - 1) : std::nullopt});
            }
            try {
                pool->run(handlers);
            } catch (const NeedPassword&) {
                askForPassword();
                continue;
            }
            break;
        }
        // The final update is forced so the bar ends at the true total.
        if (progress) progress->update(static_cast<std::int64_t>(progressBase + received), true);
    }

    // The sharer's digest, waiting a little for a share still computing it.
    std::optional<std::string> sharerDigest() {
        // A known digest returns at once. When no description was ever read there is nothing to
        // poll, so nullopt returns without waiting.
        if (infoSha256 || !infoRead) return infoSha256;
        flushPrint("Waiting for the share's SHA-256...");
        for (int poll = 0; poll < DIGEST_POLLS && !infoSha256; ++poll) {
            interrupt::sleepFor(DIGEST_POLL_INTERVAL);
            readInfo();
        }
        return infoSha256;
    }

    GetResult finish(const std::string& actual, const std::optional<std::string>& expected,
                     std::uint64_t size, bool encrypted) {
        // Without an expected digest nothing is compared, and the result reports verified as
        // false.
        if (expected && actual != *expected) {
            const std::string where = output->displayName();
            // A stream cannot take back bytes already written, which is why the message differs
            // for streams.
            output->discard();
            throw IntegrityError(
                "The download does not match the SHA-256 the share gives (" + *expected +
                ", received " + actual + "); " +
                (toStream() ? "what was written to " + where : where + " was not") + " kept");
        }
        output->commit();
        progress.reset();
        return GetResult{.savedAs = output->displayName(),
                         .size = size,
                         .sha256 = actual,
                         .verified = expected.has_value(),
                         .encrypted = encrypted,
                         .streamed = toStream()};
    }

    GetResult runPlain() {
        std::vector<Segment> segments;
        if (!sequential()) {
            // Parallel or resumed ranges need the length and byte-range support from a HEAD first.
            // Without both, the code falls back to one open-ended segment.
            const SmallResponse head = fetch(link.url, true, 0);
            if (isGone(head.status)) raiseGone(head.status);
            const auto length = parseNumber(header(head.headers, "content-length"));
            const bool ranges = header(head.headers, "accept-ranges") == "bytes";
            if (head.status == 200 && length && ranges) {
                streamLength = length;
                etag = header(head.headers, "etag");
                const auto name =
                    contentDispositionName(header(head.headers, "content-disposition"));
                openOutput(name.value_or("download"), *length, etag);
                // For a resumed part only the missing ranges are planned, and with nothing missing
                // no segment runs.
                segments = plan(output->state().done.missing(0, *length), options.connections);
            }
        }
        if (!output) {
            // The output is opened later, on the first answer, when its name and possibly its
            // length are known.
            segments = {Segment{}};
        }
        const auto openOnFirst = [this](long, const Headers& headers) {
            if (output) return;
            const auto name = contentDispositionName(header(headers, "content-disposition"));
            openOutput(name.value_or("download"), streamLength.value_or(0), etag);
        };
        runSegments(
            segments,
            [this](std::uint64_t offset, std::span<const char> data) {
                output->write(offset, data);
                output->markDone(offset, offset + data.size());
            },
            openOnFirst);
        // When no answer opened the output, it is opened here under the share's default name, so
        // finish always has one.
        if (!output) openOnFirst(200, {});
        // With no length ever known, the size is the number of bytes received.
        const std::uint64_t size = streamLength.value_or(received);
        const auto expected = sharerDigest();
        return finish(output->sha256(size), expected, size, false);
    }

    RecordAssembler::Events assemblerEvents() {
        return RecordAssembler::Events{
            .onMetadata =
                [this](const EncryptedMetadata& described) {
                    metadata = described;
                    // The identity is the hex of the header's salt, so -c continues a part only
                    // for the same encrypted stream.
                    const std::string identity = toHex(assembler->header()->salt);
                    openOutput(described.name, *streamLength, identity);
                    // A digest carried in the resumed state stands in for the one sealed in a
                    // record that will not be fetched again.
                    if (output->state().sha256) sealedSha256 = output->state().sha256;
                },
            .onContent = [this](std::uint64_t offset,
                                std::span<const char> content) { output->write(offset, content); },
            .onDigest =
                [this](const std::string& sha256) {
                    sealedSha256 = sha256;
                    // Kept in the state, so a later -c still knows the digest after the last
                    // record is done.
                    output->state().sha256 = sha256;
                },
            .onRecord = [this](std::uint64_t, std::uint64_t begin,
                               std::uint64_t end) { output->markDone(begin, end); },
        };
    }

    GetResult runEncrypted() {
        const ShareKey& key = *link.key;
        std::vector<Segment> segments;
        if (!sequential()) {
            // The header and the description come first, alone: they say how
            // the stream is cut into records and where the file goes.
            const std::uint64_t probe = Aes128GcmHeader::MAX_LENGTH + EncryptedLayout::RECORD_SIZE;
            SmallResponse first = fetch(link.url, false, probe, TransferPool::Range{0, probe - 1});
            if (isGone(first.status)) raiseGone(first.status);
            const auto range = parseContentRange(header(first.headers, "content-range"));
            if (first.status == 206 && range && range->first == 0) {
                streamLength = range->second;
                etag = header(first.headers, "etag");
                std::string& bytes = first.body;
                const auto parsed = Aes128GcmHeader::parse(
                    std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                    EncryptedLayout::MAX_RECORD_SIZE);
                if (!parsed) throw IntegrityError("The encrypted stream has no header");
                const std::uint64_t described =
                    std::min<std::uint64_t>(*streamLength, parsed->length() + parsed->recordSize);
                if (bytes.size() < described) {
                    const SmallResponse rest =
                        fetch(link.url, false, described - bytes.size(),
                              TransferPool::Range{bytes.size(), described - 1});
                    if (rest.status != 206) throw Error("The share stopped serving byte ranges");
                    bytes += rest.body;
                }
                if (bytes.size() < described)
                    throw IntegrityError("The encrypted stream was cut short");
                assembler =
                    std::make_unique<RecordAssembler>(key, *streamLength, assemblerEvents());
                // The assembler is expected to fire onMetadata on these bytes, and so to open the
                // output.
                assembler->accept(0, std::span<const char>(bytes.data(), described));
                if (!output) throw IntegrityError("The encrypted stream has no description");
                // The planning starts after the bytes just consumed, so they are not fetched
                // again.
                segments = plan(output->state().done.missing(described, *streamLength),
                                options.connections);
            }
        }
        // The sequential path, or a probe that was declined: one open-ended segment, with the
        // assembler built on the first answer.
        if (!assembler) segments = {Segment{}};
        runSegments(
            segments,
            [this](std::uint64_t offset, std::span<const char> data) {
                assembler->accept(offset, data);
            },
            [this, &key](long, const Headers&) {
                if (assembler) return;
                // Records cannot be placed without the stream's length, so an answer without one
                // ends the download.
                if (!streamLength)
                    throw IntegrityError("The share did not say how long the encrypted stream is");
                assembler =
                    std::make_unique<RecordAssembler>(key, *streamLength, assemblerEvents());
            });
        // Both the description and the sealed digest must have arrived, or the stream ended early.
        if (!metadata || !sealedSha256) throw IntegrityError("The encrypted stream was cut short");
        // The digest covers the decrypted content, whose size comes from the description rather
        // than the stream.
        return finish(output->sha256(metadata->size), sealedSha256, metadata->size, true);
    }
};

Downloader::Downloader(GetOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    // Out-of-range values are pulled in: 0 becomes 1, and anything above MAX_CONNECTIONS becomes
    // that limit.
    impl_->options.connections =
        std::clamp(impl_->options.connections, 1, Downloader::MAX_CONNECTIONS);
}

Downloader::~Downloader() {
    // The progress display ends first, then an unthrottled save records how far the download came.
    impl_->progress.reset();
    if (impl_->output) {
        try {
            impl_->output->saveState(false);
        } catch (const std::exception&) {
            // The partial file stays; only its state is lost.
        }
    }
}

bool Downloader::resumable() const {
    // False before an output exists, and after it was committed or discarded.
    return impl_->output && impl_->output->resumable();
}

GetResult Downloader::run() {
    Impl& impl = *impl_;
    impl.link = ShareLink::parse(impl.options.link);
    // The pool is made before readInfo, which fetches through it.
    impl.pool = std::make_unique<TransferPool>(impl.link.url, std::nullopt);
    impl.readInfo();
    if (impl.infoEncrypted && !impl.link.key)
        throw LinkProblem(
            "This link is end-to-end encrypted, but its key (the part after \"#\") is missing: "
            "copy the whole link");
    // With a key the stream is always opened: what the share says about
    // itself is not trusted to turn the decryption off.
    try {
        return impl.link.key ? impl.runEncrypted() : impl.runPlain();
    } catch (const IntegrityError&) {
        // Bytes that are not the sharer's are worth nothing, however many
        // records before them passed.
        if (impl.output) impl.output->discard();
        throw;
    }
}

}  // namespace pwg::get
