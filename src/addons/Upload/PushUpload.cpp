/*
 * Sends a file to the service in chunks on several threads, then confirms the upload. afterTell
 * reads the service's reply to the announcement and fixes the chunk size, one address per chunk,
 * the HTTP method and an optional commit address. execute checks the announced details and calls
 * _postFile. _postFile opens the file once and starts sender threads that take chunk numbers from
 * a shared RunState. Each sender passes its chunk through sendWithRetries to _postChunk, which
 * checksums the bytes with pread and sends them, while the calling thread drives the progress bar
 * and the time limit. execute then requires every chunk to have succeeded, commits the chunk
 * replies, concludes the upload and waits for the service to confirm.
 */
#include "addons/Upload/PushUpload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>

#include "addons/API/ServiceInterface.hpp"
#include "addons/Upload/Crc32c.hpp"
#include "addons/Upload/PullUpload.hpp"
#include "bases/Http/HttpClient.hpp"
#include "bases/Http/HttpErrors.hpp"
#include "bases/Kernel/AsciiCase.hpp"
#include "bases/Kernel/Interrupt.hpp"
#include "bases/Kernel/Output.hpp"
#include "bases/Progress/Progress.hpp"
#include "bases/Server/DownloadHandler.hpp"
#include "bases/Utils/BoundedJson.hpp"
#include "bases/Utils/JsonWriter.hpp"
#include "core/Core.hpp"

namespace pwg::upload {

namespace fs = std::filesystem;
namespace member = service::member;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes read at a time while a chunk's checksum is computed.
constexpr std::size_t CHECKSUM_BUFFER = 1024 * 1024;

// Formats with two decimals for the retry messages; for example, a wait of 1.5 prints as "1.50".
std::string format2(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Builds a reply shaped like the service's own, so callers test every outcome with the same
// success check; a permanent failure makes the sender stop the whole run instead of moving on.
Json failure(const std::string& message, bool permanent = false) {
    Json result{{member::SUCCESS, false}, {member::MESSAGE, message}};
    if (permanent) result["permanent_failure"] = true;
    return result;
}

// The file descriptor of the shared file, closed on every way out.
struct FileHandle {
    // Stays -1 only if open fails, and then the constructor throws, so the destructor only ever
    // runs on a descriptor that opened; O_CLOEXEC keeps it out of child processes.
    int fd = -1;
    explicit FileHandle(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd < 0)
            throw OSError("Cannot open \"" + path + "\": " + std::strerror(errno));
    }
    // All senders read through this one descriptor with pread; copying is deleted so that it is
    // closed exactly once.
    ~FileHandle() { ::close(fd); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
};

}  // namespace

// pread uses an explicit offset and never moves a shared file position, so several threads can
// checksum different ranges of one descriptor at once. The buffer is the smaller of 1 MiB and the
// length, but at least one byte. A range of 2.5 MiB is read as 1, 1 and 0.5 MiB, chaining the CRC.
// A zero-length range skips the loop and returns CRC32C_INITIAL.
std::uint32_t checksumFileRange(int fd, std::uint64_t offset, std::uint64_t length,
                                const std::atomic<bool>* cancel) {
    std::vector<std::byte> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(
        CHECKSUM_BUFFER, std::max<std::uint64_t>(length, 1))));
    std::uint32_t crc = CRC32C_INITIAL;
    std::uint64_t done = 0;
    while (done < length) {
        // Checked before every piece, so a cancel takes effect within one buffer read.
        if (cancel && cancel->load()) throw TransferCancelled("The transfer was cancelled");
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
        const ssize_t got = ::pread(fd, buffer.data(), wanted, static_cast<off_t>(offset + done));
        // A read interrupted by a signal is simply repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw FileChanged(std::string("Read error: ") + std::strerror(errno));
        // End of file before the range is complete means the file is now shorter than the size
        // fstat reported; FileChanged passes out of _postChunk and ends the run.
        if (got == 0) throw FileChanged("The file became shorter while it was being uploaded");
        // A short read is fine: only the bytes actually read are folded in, and the loop asks for
        // the rest.
        crc = crc32c(std::span(buffer.data(), static_cast<std::size_t>(got)), crc);
        done += static_cast<std::uint64_t>(got);
    }
    return crc;
}

// Works byte by byte, so each byte of a multi-byte UTF-8 character is escaped separately; for
// example, "a b.txt" becomes "a%20b.txt". The c < 0x80 test keeps a locale's isalnum from letting
// high bytes through unescaped.
std::string percentEncodeFilename(const std::string& name) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : name) {
        if (std::isalnum(c) && c < 0x80) {
            out += static_cast<char>(c);
        } else if (c == '_' || c == '.' || c == '-' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    return out;
}

namespace {

bool isWebAddress(const std::string& url) {
    const auto startsWith = [&url](std::string_view prefix) {
        if (url.size() <= prefix.size()) return false;
        for (std::size_t at = 0; at < prefix.size(); ++at)
            if (toLowerAscii(url[at]) != prefix[at]) return false;
        return true;
    };
    return startsWith("https://") || startsWith("http://");
}

}  // namespace

PushUpload::PushUpload(std::string serialNumber, UploadServices services)
    : BaseUpload(std::move(serialNumber), std::move(services)) {}

// The pull strategy reuses the same serial number and services.
std::unique_ptr<UploadStrategy> PushUpload::createFallbackStrategy() {
    return std::make_unique<PullUpload>(serialNumber(), services());
}

// When the announcement did not succeed, a chunk size is still computed and every chunk gets the
// "upload" endpoint with POST. commitEndpoint is left unset, so execute skips the commit.
void PushUpload::afterTell(const Json& reply, std::uint64_t fileSize) {
    if (!isTrue(reply, member::SUCCESS)) {
        chunkSize = calculateOptimalChunkSize(fileSize);
        uploadEndpoints = std::vector<std::string>(countChunks(fileSize, *chunkSize), "upload");
        uploadMethod = "POST";
        return;
    }
    commitEndpoint = textOf(reply, "commit");
    uploadMethod = textOf(reply, "method").value_or("POST");
    std::optional<std::uint64_t> requested;
    // Accepts the chunk size as an unsigned, signed, floating-point or string value. A negative
    // number becomes 0, a float is truncated, and an unparsable string leaves the size
    // unrequested; for example, "1048576" gives 1048576 and -5 gives 0. chooseChunkSize makes the
    // final choice.
    if (auto it = reply.find("chunkSize"); it != reply.end()) {
        if (it->is_number_unsigned()) {
            requested = it->get<std::uint64_t>();
        } else if (it->is_number_integer()) {
            requested = static_cast<std::uint64_t>(std::max<std::int64_t>(0, it->get<std::int64_t>()));
        } else if (it->is_number_float()) {
            requested = static_cast<std::uint64_t>(std::max(0.0, it->get<double>()));
        } else if (it->is_string()) {
            try {
                requested = std::stoull(it->get<std::string>());
            } catch (const std::exception&) {
                requested.reset();
            }
        }
    }
    chunkSize = chooseChunkSize(requested, fileSize);
    // The chunk count follows the chosen size, not the requested one.
    const std::uint64_t totalChunks = countChunks(fileSize, *chunkSize);
    std::vector<std::string> endpoints;
    // A list is taken as given: non-string items become empty strings, which the web-address check
    // rejects later, and its length is not forced to the chunk count because _postChunk checks the
    // index. A single endpoint is repeated once for each chunk.
    if (auto it = reply.find("endpoints"); it != reply.end() && it->is_array()) {
        for (const auto& url : *it) endpoints.push_back(url.is_string() ? url.get<std::string>() : "");
    } else if (auto single = textOf(reply, "endpoint")) {
        endpoints.assign(totalChunks, *single);
    } else {
        endpoints.assign(totalChunks, "upload");
    }
    uploadEndpoints = std::move(endpoints);
}

Json PushUpload::_postChunk(int fd, const ChunkData& chunk, const std::string& uid,
                            const std::string& t, const std::string& filename,
                            std::uint64_t fileSize, const std::atomic<bool>* cancel) {
    const std::string i = std::to_string(chunk.chunkIndex);
    const auto started = Clock::now();
    try {
        // The checksum is taken from disk before sending. The same value goes out with the chunk
        // and is compared with the service's echo below.
        const std::string checksum =
            std::to_string(checksumFileRange(fd, chunk.offset, chunk.dataSize, cancel));
        // Chunk numbers start at 1, so a number larger than the list has no address; the lookup
        // below subtracts one.
        if (!uploadEndpoints || chunk.chunkIndex > uploadEndpoints->size())
            throw RequestError("The service named no URL for this chunk");
        const std::string& url = (*uploadEndpoints)[chunk.chunkIndex - 1];
        // The address comes from the service's reply: only a web address is
        // ever sent to (the HTTP client allows nothing else either), never a
        // file:// one that would make the upload write over a local file.
        if (!isWebAddress(url))
            throw RequestError("The service named no http(s) address for chunk " + i);
        const FileRange range{fd, chunk.offset, chunk.dataSize};

        HttpRequest request;
        request.url = url;
        request.timeout = DEFAULT_CHUNK_UPLOAD_TIMEOUT;
        request.totalTimeout = DEFAULT_CHUNK_EXECUTOR_TIMEOUT;
        request.cancel = cancel;
        // The method is matched without regard to case; anything other than PUT is sent as a
        // multipart POST.
        const std::string method = toUpperAscii(uploadMethod);
        if (method == "PUT") {
            request.method = "PUT";
            // PUT carries the metadata as headers, with the filename percent-encoded so arbitrary
            // bytes fit in a header. The body streams the file range directly.
            request.headers = {
                {"Content-Type", "application/octet-stream"},
                {"X-Upload-UID", uid},
                {"X-Upload-T", t},
                {"X-Upload-Filename", percentEncodeFilename(filename)},
                {"X-Upload-Size", std::to_string(fileSize)},
                {"X-Upload-Serial", serialNumber()},
                {"X-Upload-Chunk-Index", i},
                {"X-Upload-Total-Chunks", std::to_string(chunk.totalChunks)},
                {"X-Upload-Checksum", checksum},
            };
            _addContextToHeaders(request.headers);
            request.body = FileBody{range, "application/octet-stream"};
        } else {
            request.method = "POST";
            // POST carries the same metadata as form fields, with the filename unencoded.
            MultipartBody body;
            auto field = [&](const char* name, std::string value) {
                body.parts.push_back(MultipartPart{name, std::move(value)});
            };
            field("uid", uid);
            field("t", t);
            field("filename", filename);
            field("size", std::to_string(fileSize));
            field("serialNumber", serialNumber());
            field("chunkIndex", i);
            field("totalChunks", std::to_string(chunk.totalChunks));
            field("checksum", checksum);
            if (auto context = serverContext()) field("context", *context);
            // The file part is named "file". It uses the chunk number as its filename and streams
            // the same file range.
            MultipartPart file{"file", {}, i, "application/octet-stream", range};
            body.parts.push_back(std::move(file));
            request.body = std::move(body);
        }

        const HttpResponse response = services().send(request);
        // An error status is returned as a failure reply rather than thrown, so the retry loop
        // tries the chunk again.
        if (response.statusCode >= 400)
            return failure("HTTP error " + std::to_string(response.statusCode) + " for chunk " + i);
        Json reply;
        try {
            // The decode error is re-raised with context and then caught below, where it becomes a
            // failure reply.
            reply = parseBoundedJson<Json>(response.body);
        } catch (const JsonDecodeError& e) {
            throw JsonDecodeError(std::string("the reply is not JSON: ") + e.what());
        }
        _handleResponse(reply);
        // Only a successful reply that echoes a checksum is compared; a mismatch becomes a
        // failure, so the chunk is sent again.
        if (isTrue(reply, member::SUCCESS) && reply.contains(member::CHECKSUM)) {
            if (textOf(reply, member::CHECKSUM) != checksum)
                return failure("Checksum mismatch for chunk " + i);
        }
        return reply;
    } catch (const FileChanged&) {
        throw;
    } catch (const TimeoutError& e) {
        logger().warning("Chunk " + i + ": " + e.what());
        // Time spent since this attempt started, including checksumming, separates the overall
        // limit from a single request's timeout; an attempt running past 120 s by default reports
        // "executor timeout after 120 seconds".
        if (Clock::now() - started >=
            std::chrono::duration<double>(DEFAULT_CHUNK_EXECUTOR_TIMEOUT))
            return failure("Chunk #" + i + " executor timeout after " +
                           std::to_string(static_cast<int>(DEFAULT_CHUNK_EXECUTOR_TIMEOUT)) +
                           " seconds");
        return failure("Timeout for chunk " + i);
    } catch (const ConnectionError& e) {
        logger().warning("Chunk " + i + ": " + e.what());
        return failure("Connection error for chunk " + i + ": " + e.what());
    } catch (const TransferCancelled& e) {
        // A cancel from the checksum or the HTTP client becomes a plain failure reply; the retry
        // loop sees state.cancel and stops.
        return failure("Chunk #" + i + " cancelled: " + e.what());
    } catch (const RequestError& e) {
        logger().error("Chunk " + i + ": " + e.what());
        return failure("Request error for chunk " + i + ": " + e.what());
    } catch (const JsonDecodeError& e) {
        logger().error("Chunk " + i + ": " + e.what());
        return failure("Request error for chunk " + i + ": " + e.what());
    } catch (const std::exception& e) {
        logger().error("Chunk " + i + ": " + e.what());
        return failure("Unexpected error for chunk " + i + ": " + e.what());
    }
}

namespace {

// The state the senders of one run share with the run's waiting thread.
struct RunState {
    // Guards every field below except cancel. cancel is atomic so that _postChunk and the checksum
    // can poll it without the lock.
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> cancel{false};
    // The next unclaimed chunk number, starting at 1; each sender takes one and increments it
    // under the lock.
    std::uint64_t nextChunk = 1;
    std::vector<Json> results;
    std::optional<std::uint64_t> failedChunk;
    std::string errorMessage;
    std::optional<std::string> fileFailure;
    // Counts only chunks that succeeded, and drives the progress bar.
    std::uint64_t acknowledgedBytes = 0;
    // The waiting thread stops once this reaches zero.
    int sendersRunning = 0;

    // Sets cancel under the lock so no waiter can check its predicate, miss the change and then
    // sleep. It then wakes both the retry delays and the waiting thread.
    void stop() {
        {
            std::lock_guard lock(mutex);
            cancel = true;
        }
        changed.notify_all();
    }
};

std::string nowText() { return DownloadHandler::dateTimeText(); }

}  // namespace

UploadRun PushUpload::_postFile(const std::string& uid, const std::string& t,
                                const std::string& filePath) {
    const std::string filename = fs::path(filePath).filename().string();
    // The size comes from fstat on the descriptor the chunks are read from; if the file shrinks
    // later, the reads raise FileChanged.
    FileHandle file(filePath);
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) throw OSError(std::string("fstat: ") + std::strerror(errno));
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // An empty file travels as one empty chunk, so the service stores it
    // through the same chunk, commit and conclusion steps as any other file.
    if (size == 0) flushPrint("[" + nowText() + "] Uploading empty file: " + filename);
    // The size set by afterTell is used if there is one; execute repeats this exact expression to
    // compute the expected chunk count.
    const std::uint64_t chosenChunkSize = chunkSize.value_or(calculateOptimalChunkSize(size));
    const std::uint64_t totalChunks = countChunks(size, chosenChunkSize);
    // Never more threads than chunks; for example, 3 chunks with memory for 8 senders starts 3.
    const int concurrency = static_cast<int>(std::min<std::uint64_t>(
        adjustConcurrencyForMemory(chosenChunkSize, memoryQuery()), totalChunks));
    flushPrint("[" + nowText() + "] Uploading to server");

    RunState state;
    // One generator is shared by all senders; mt19937 is not thread-safe, so randomMutex
    // serialises draws.
    std::mt19937 random(std::random_device{}());
    std::mutex randomMutex;
    auto jitter = [&] {
        std::lock_guard lock(randomMutex);
        return std::uniform_real_distribution<double>(-retryJitter, retryJitter)(random);
    };

    // One chunk with its retries: the reply of the attempt that succeeded,
    // or why the chunk gave up.
    auto sendWithRetries = [&](const ChunkData& chunk) -> Json {
        const std::string i = std::to_string(chunk.chunkIndex);
        const std::string total = std::to_string(maxRetriesPerChunk);
        // With the defaults, attempts 2 to 5 wait about 1, 2, 4 and 8 s, each shifted by up to
        // ±0.5 s of jitter; after the fifth failure the chunk fails permanently.
        double delay = initialRetryDelay;
        std::string lastError;
        int attempt = 0;
        while (attempt < maxRetriesPerChunk) {
            if (state.cancel) {
                flushPrint("Chunk #" + i + ": Upload cancelled before attempt " +
                           std::to_string(attempt + 1));
                return failure("Chunk #" + i + " cancelled before attempt " +
                               std::to_string(attempt + 1));
            }
            if (attempt > 0) {
                // Clamped at zero because the jitter can exceed a small delay.
                const double wait = std::max(0.0, delay + jitter());
                flushPrint("Retrying chunk #" + i + " (attempt " + std::to_string(attempt + 1) +
                           "/" + total + ") in " + format2(wait) + "s...");
                std::unique_lock lock(state.mutex);
                // Waiting on the run's condition variable lets stop() cut the delay short instead
                // of sleeping it out.
                state.changed.wait_for(lock, std::chrono::duration<double>(wait),
                                       [&] { return state.cancel.load(); });
                if (state.cancel) return failure("Chunk #" + i + " cancelled during retry delay");
                delay *= retryBackoffFactor;
            }
            Json reply = _postChunk(file.fd, chunk, uid, t, filename, size, &state.cancel);
            if (isTrue(reply, member::SUCCESS)) return reply;
            lastError = textOf(reply, member::MESSAGE).value_or("Unknown error");
            ++attempt;
            // The failed attempt is still counted. If attempts remain, the loop head reports the
            // cancellation; otherwise the loop falls through to the permanent failure.
            if (state.cancel) continue;  // reported as a cancellation at the loop's head
            flushPrint("Chunk #" + i + " attempt " + std::to_string(attempt) + " failed" +
                       (attempt == maxRetriesPerChunk ? " (FINAL)" : "") + ": " + lastError);
        }
        const std::string message = "Chunk #" + i + " FAILED PERMANENTLY after " + total +
                                    " attempts. Last error: " + lastError;
        flushPrint(message);
        return failure(message, true);
    };

    // Claiming the number under the lock gives each chunk to exactly one sender. For example, with
    // 4 MiB chunks and a 10 MiB file, chunk 3 has offset 8 MiB and size 2 MiB.
    auto sender = [&] {
        while (true) {
            ChunkData chunk;
            {
                std::lock_guard lock(state.mutex);
                if (state.cancel || state.nextChunk > totalChunks) break;
                chunk.chunkIndex = state.nextChunk++;
            }
            chunk.totalChunks = totalChunks;
            chunk.offset = (chunk.chunkIndex - 1) * chosenChunkSize;
            chunk.dataSize = std::min(chosenChunkSize, size - chunk.offset);
            Json result;
            try {
                result = sendWithRetries(chunk);
            } catch (const FileChanged& e) {
                flushPrint(std::string("Error in chunk producer: ") + e.what());
                logger().error(std::string("Error in chunk producer: ") + e.what());
                std::lock_guard lock(state.mutex);
                state.fileFailure = e.what();
                state.cancel = true;
                break;
            } catch (const std::exception& e) {
                logger().error(std::string("Consumer error: ") + e.what());
                result = failure("Consumer error for chunk " + std::to_string(chunk.chunkIndex) +
                                     ": " + e.what(),
                                 true);
            }
            std::lock_guard lock(state.mutex);
            const bool success = isTrue(result, member::SUCCESS);
            if (success) state.acknowledgedBytes += chunk.dataSize;
            state.results.push_back(result);
            const auto message = textOf(result, member::MESSAGE);
            // A permanent failure is recognised by the flag, or by the text sendWithRetries
            // writes.
            const bool permanent =
                !success && (isTrue(result, "permanent_failure") ||
                             (message && message->find("FAILED PERMANENTLY") != std::string::npos));
            if (permanent) {
                state.failedChunk = chunk.chunkIndex;
                state.errorMessage = message.value_or("Unknown error");
                state.cancel = true;
                break;
            }
            // Wakes the waiting thread so the progress bar moves with each chunk.
            state.changed.notify_all();
        }
        {
            std::lock_guard lock(state.mutex);
            --state.sendersRunning;
        }
        state.changed.notify_all();
    };

    std::vector<std::thread> senders;
    // Stops every sender and waits for them, however the run ends.
    struct JoinSenders {
        RunState& state;
        std::vector<std::thread>& senders;
        ~JoinSenders() {
            state.stop();
            for (auto& thread : senders)
                if (thread.joinable()) thread.join();
        }
    } joinSenders{state, senders};
    {
        std::lock_guard lock(state.mutex);
        // Set before any thread starts, so the waiting loop cannot see zero before the senders
        // begin.
        state.sendersRunning = concurrency;
    }
    for (int n = 0; n < concurrency; ++n) senders.emplace_back(sender);

    const double limit = uploadTimeLimit(size);
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(limit));
    UploadRun run;
    {
        Progress progress(static_cast<std::int64_t>(size), {}, {}, 2.0,
                          progressBar ? *progressBar : isCLIMode());
        // The lock is held only while reading shared state; it is released around progress output
        // so printing does not hold up the senders.
        std::unique_lock lock(state.mutex);
        try {
            while (state.sendersRunning > 0 && !state.cancel) {
                // Past the deadline the senders are told to stop and the run is given the timeout
                // text; the status becomes TIMEOUT further down.
                if (Clock::now() >= deadline) {
                    lock.unlock();
                    char text[64];
                    std::snprintf(text, sizeof text, "%g", limit);
                    flushPrint(std::string("Upload timed out after ") + text +
                               " seconds. Cancelling remaining operations.");
                    state.stop();
                    lock.lock();
                    run.failure = "Operation timed out";
                    break;
                }
                const auto acknowledged = static_cast<std::int64_t>(state.acknowledgedBytes);
                lock.unlock();
                progress.update(acknowledged);
                lock.lock();
                // Wakes every 500 ms at most, or sooner when a sender finishes, the run is
                // cancelled, or the acknowledged byte count changes.
                interrupt::waitFor(state.changed, lock, std::chrono::milliseconds(500), [&] {
                    return state.sendersRunning == 0 || state.cancel ||
                           static_cast<std::int64_t>(state.acknowledgedBytes) != acknowledged;
                });
            }
            const auto acknowledged = static_cast<std::int64_t>(state.acknowledgedBytes);
            lock.unlock();
            // A run that stopped short leaves its bar where it stood.
            if (state.cancel)
                progress.closeBar();
            else
                progress.update(acknowledged, true);
        } catch (const UserInterrupt&) {
            // The lock may already be released if the interrupt came while it was unlocked.
            if (lock.owns_lock()) lock.unlock();
            progress.closeBar();
            flushPrint("Upload cancelled by user.");
            throw;
        }
    }
    // Joins the senders here so the results are complete. Clearing the list leaves the JoinSenders
    // destructor nothing more to join.
    state.stop();
    for (auto& thread : senders) thread.join();
    senders.clear();

    std::lock_guard lock(state.mutex);
    run.results = std::move(state.results);
    // A chunk failure takes precedence over a file failure, and both over the time limit; a run
    // with none of these keeps the SUCCESS status.
    if (state.failedChunk) {
        flushPrint("\nUpload cancelled due to chunk " + std::to_string(*state.failedChunk) +
                   " failure: " + state.errorMessage);
        run.status = UploadStatus::CANCELLED_BY_CHUNK_FAILURE;
    } else if (state.fileFailure) {
        run.status = UploadStatus::ERROR;
    } else if (run.failure) {
        run.status = UploadStatus::TIMEOUT;
    }
    return run;
}

Json PushUpload::commit(const std::string& uid, const std::string& filePath, const std::string& t,
                        const Json& uploadResponses, const Json& extra) {
    // Without a commit address there is nothing to confirm, so the commit counts as successful.
    if (!commitEndpoint)
        return Json{{member::SUCCESS, true}, {member::MESSAGE, "No commit endpoint, skipping commit"}};
    try {
        const fs::path path(filePath);
        // The size is read again by path, not from the descriptor _postFile used.
        const std::uint64_t size = fs::file_size(path);
        return _retryApiCall([&] {
            Json body{
                {"t", t},
                {"uid", uid},
                {"size", size},
                {"serialNumber", serialNumber()},
                {"filename", path.filename().string()},
                {"uploadResponses", uploadResponses},
            };
            if (auto context = serverContext()) body["context"] = *context;
            // Fields in extra overwrite the standard ones of the same name.
            for (const auto& [name, value] : extra.items()) body[name] = value;
            HttpRequest request;
            request.method = "POST";
            request.url = *commitEndpoint;
            request.body = JsonBody{toJsonText(body)};
            request.timeout = DEFAULT_COMMIT_TIMEOUT;
            const HttpResponse response = services().send(request);
            // Throws on an error status; that exception, like the others, becomes a failure reply
            // at the outer catch once _retryApiCall gives up.
            HttpClient::raiseForStatus(response, request.url);
            Json reply;
            try {
                reply = parseBoundedJson<Json>(response.body);
            } catch (const JsonDecodeError& e) {
                throw JsonDecodeError(std::string("The commit reply is not JSON: ") + e.what());
            }
            _handleResponse(reply);
            return reply;
        });
    } catch (const UserInterrupt&) {
        // A user interrupt is passed on rather than reported as a failed commit.
        throw;
    } catch (const std::exception& e) {
        logger().exception("Commit failed", e);
        return Json{{member::SUCCESS, false}, {member::MESSAGE, e.what()}};
    }
}

std::shared_ptr<UploadResult> PushUpload::execute(const Json& response,
                                                  const std::string& filePath) {
    try {
        const auto uid = textOf(response, member::UID);
        const auto t = textOf(response, member::RETENTION_PERIOD);
        const auto filename = textOf(response, member::FILE_NAME);
        const auto sizeText = textOf(response, member::FILE_SIZE);
        // All four announced fields must be present and non-empty; a size that is not a number
        // makes stoull throw, which the outer catch turns into a failed result.
        if (!uid || uid->empty() || !t || t->empty() || !filename || filename->empty() ||
            !sizeText || sizeText->empty())
            return std::make_shared<UploadResult>(false, std::nullopt,
                                                  "Missing required upload parameters");
        const std::uint64_t size = std::stoull(*sizeText);

        flushPrint("Start to upload file.");
        flushPrint();
        const UploadRun run = _postFile(*uid, *t, filePath);
        if (run.status == UploadStatus::CANCELLED_BY_CHUNK_FAILURE) {
            flushPrint("\nUpload was cancelled due to chunk failure!");
            return std::make_shared<UploadResult>(false, std::nullopt,
                                                  "Upload cancelled due to chunk failure");
        }
        if (run.status == UploadStatus::ERROR)
            return std::make_shared<UploadResult>(false, std::nullopt, "Upload failed due to error");
        if (run.failure) return std::make_shared<UploadResult>(false, std::nullopt, *run.failure);

        Json successful = Json::array();
        std::size_t total = 0;
        // Only object replies are counted. Success requires every reply to have succeeded and
        // their number to equal the expected chunk count; for example, 9 successful replies out of
        // 9 still fail when 10 chunks were expected.
        for (const Json& reply : run.results) {
            if (!reply.is_object()) continue;
            ++total;
            if (isTrue(reply, member::SUCCESS)) successful.push_back(reply);
        }
        const std::uint64_t expected = countChunks(size, chunkSize.value_or(calculateOptimalChunkSize(size)));
        const bool allSent = total > 0 && successful.size() == total && total == expected;
        if (!allSent)
            return std::make_shared<UploadResult>(
                false, std::nullopt,
                "Upload failed: " + std::to_string(successful.size()) + "/" +
                    std::to_string(total) + " chunks successful");

        flushPrint("\nAll chunks uploaded successfully, waiting for server verification...");
        if (commitEndpoint) {
            const Json committed = commit(*uid, filePath, *t, successful);
            if (!isTrue(committed, member::SUCCESS))
                return std::make_shared<UploadResult>(
                    false, std::nullopt,
                    "Commit failed: " + textOf(committed, member::MESSAGE).value_or("Unknown error"));
        }
        // The chunk count is sent as text. The service's reply must include a non-empty link, and
        // the service must then confirm it has the file before the upload counts as done.
        const Json ended = end(*uid, size, *filename, *t,
                               Json{{"totalChunks", std::to_string(total)}});
        const auto link = textOf(ended, member::LINK);
        if (!link || link->empty())
            return std::make_shared<UploadResult>(false, std::nullopt,
                                                  "No upload link received from server");
        if (!_waitForServerReady(*uid, *filename, size))
            return std::make_shared<UploadResult>(false, std::nullopt, "Server verification failed");
        return std::make_shared<UploadResult>(true, *link);
    } catch (const UserInterrupt&) {
        // A user interrupt propagates to the caller; every other error becomes a failed result
        // carrying its message.
        throw;
    } catch (const std::exception& e) {
        logger().exception("Upload failed", e);
        return std::make_shared<UploadResult>(false, std::nullopt, e.what());
    }
}

}  // namespace pwg::upload
