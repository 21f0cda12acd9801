/*
 * Implements the two download sinks and the byte-range set they keep. FileOutput writes content
 * with pwrite at any offset into NAME.part. It records the finished ranges in a DownloadState,
 * stores that state as JSON in NAME.part.json by writing a temporary file and renaming it, and on
 * commit renames the part file to NAME. StreamOutput takes only consecutive writes to a descriptor
 * that is already open. Both feed an InOrderDigest that hashes only bytes arriving exactly at its
 * current position, so FileOutput::sha256 reads the remainder back from disk first. Callers write,
 * mark ranges done and save state as they go, then ask for sha256, and then commit or discard.
 */
#include "core/Get/DownloadOutput.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Hex.hpp"
#include "bases/Utils/BoundedJson.hpp"

namespace pwg::get {

namespace {

// The read-back at the end goes in blocks of 1 MiB: a tail of 3 MiB that was never hashed takes
// three preads.
constexpr std::size_t READ_BACK_BLOCK = 1024 * 1024;
// The state file is small; a larger one is not ours.
constexpr std::uintmax_t MAX_STATE_BYTES = 1024 * 1024;

[[noreturn]] void raiseErrno(const std::string& what) {
    // errno is copied at once, because building the message below calls functions that may change
    // it.
    const int error = errno;
    throw OSError(what + ": " + std::strerror(error));
}

// Deleter that lets unique_ptr free the OpenSSL context when the digest is destroyed.
struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// SHA-256 of the bytes given in file order.
class InOrderDigest {
  public:
    // A null context or a failed init throws here, so update and finish always work on an
    // initialised SHA-256 context.
    InOrderDigest() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
            throw RuntimeError("SHA-256 is not available");
    }
    // The number of bytes hashed so far, which is also the only offset that update accepts next.
    std::uint64_t position() const { return position_; }
    void update(std::uint64_t offset, std::span<const char> data) {
        // Data that does not start exactly here is dropped, not buffered. With writes at [0,10),
        // [20,30) and [10,20), only the first and third are hashed, leaving position 20, and bytes
        // 20 to 30 must be read back later.
        if (offset != position_) return;
        EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
        position_ += data.size();
    }
    std::string finish() {
        std::uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // The length is filled in by OpenSSL: 32 bytes for SHA-256. The context is finalised after
        // this, so finish is called once.
        EVP_DigestFinal_ex(ctx_.get(), digest, &length);
        return toHex(std::span<const std::uint8_t>(digest, length));
    }

  private:
    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx_;
    std::uint64_t position_ = 0;
};

// Writes "done" as [begin,end] pairs in ascending order because the ranges sit in a std::map.
// "sha256" is written only when it is known. readState accepts exactly this shape.
nlohmann::json toJson(const DownloadState& state) {
    nlohmann::json done = nlohmann::json::array();
    for (const auto& [begin, end] : state.done.ranges()) done.push_back({begin, end});
    nlohmann::json json = {{"link", state.link},
                           {"streamLength", state.streamLength},
                           {"identity", state.identity},
                           {"done", done}};
    if (state.sha256) json["sha256"] = *state.sha256;
    return json;
}

// The state kept beside a partial file, when it is one of ours and whole.
std::optional<DownloadState> readState(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    // A missing file, one that cannot be sized, or one over 1 MiB gives nullopt without being
    // read, and the caller then starts afresh.
    if (error || size > MAX_STATE_BYTES) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::json json;
    try {
        json = parseBoundedJson<nlohmann::json>(text.str());
    } catch (const JsonDecodeError&) {
        return std::nullopt;
    }
    if (!json.is_object()) return std::nullopt;
    DownloadState state;
    const auto link = json.find("link");
    const auto length = json.find("streamLength");
    const auto identity = json.find("identity");
    const auto done = json.find("done");
    // Each required key must be present with the right type. is_number_unsigned rejects negative
    // and fractional numbers, so such a value discards the whole state.
    if (link == json.end() || !link->is_string() || length == json.end() ||
        !length->is_number_unsigned() || identity == json.end() || !identity->is_string() ||
        done == json.end() || !done->is_array())
        return std::nullopt;
    state.link = link->get<std::string>();
    state.streamLength = length->get<std::uint64_t>();
    state.identity = identity->get<std::string>();
    for (const auto& range : *done) {
        if (!range.is_array() || range.size() != 2 || !range[0].is_number_unsigned() ||
            !range[1].is_number_unsigned())
            return std::nullopt;
        const auto begin = range[0].get<std::uint64_t>();
        const auto end = range[1].get<std::uint64_t>();
        // Each range must be non-empty and lie inside the stream: [5,5], or an end past
        // streamLength, throws the state away. Overlapping entries are merged by add.
        if (begin >= end || end > state.streamLength) return std::nullopt;
        state.done.add(begin, end);
    }
    if (const auto sha256 = json.find("sha256"); sha256 != json.end()) {
        // "sha256" is optional, but if it is present and is not a string the state is invalid.
        if (!sha256->is_string()) return std::nullopt;
        state.sha256 = sha256->get<std::string>();
    }
    return state;
}

class FileOutput : public DownloadOutput {
  public:
    // The names are derived from the target: "a.bin" gives "a.bin.part" and "a.bin.part.json".
    explicit FileOutput(FileOutputOptions options)
        : path_(std::move(options.path)),
          partPath_(path_.string() + ".part"),
          statePath_(path_.string() + ".part.json"),
          replace_(options.replace),
          state_(std::move(options.state)) {
        if (!replace_ && std::filesystem::exists(path_))
            throw UserError(path_.string() +
                            " already exists: remove it, or choose another name with -o");
        bool resumed = false;
        if (options.resume) {
            // The kept state is used only when it parses, matches the requested link, length and
            // identity, and the part file still exists. Its done ranges replace the fresh ones,
            // and its sealed digest fills in only when the caller brought none.
            if (auto kept = readState(statePath_);
                kept && kept->link == state_.link && kept->streamLength == state_.streamLength &&
                kept->identity == state_.identity && std::filesystem::exists(partPath_)) {
                state_.done = std::move(kept->done);
                if (!state_.sha256) state_.sha256 = std::move(kept->sha256);
                resumed = true;
            }
        }
        // O_TRUNC is used only for a fresh start, so a resumed part keeps its bytes while a fresh
        // one drops any stale content. 0666 is further narrowed by the umask.
        fd_ = ::open(partPath_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (resumed ? 0 : O_TRUNC),
                     0666);
        if (fd_ < 0) raiseErrno("Cannot write " + partPath_.string());
        if (!resumed) {
            // A fresh start removes the old state, which described bytes just truncated, so it
            // cannot pair with the new part before the first save replaces it.
            std::error_code ignored;
            std::filesystem::remove(statePath_, ignored);
        }
    }

    // Only the descriptor is closed: the part and state files stay for a later -c.
    ~FileOutput() override {
        if (fd_ >= 0) ::close(fd_);
    }

    void write(std::uint64_t offset, std::span<const char> data) override {
        std::size_t written = 0;
        // pwrite may write less than asked. The loop goes on from the short point, retries after
        // EINTR, and treats a zero result as an error so it cannot spin.
        while (written < data.size()) {
            const ssize_t n = ::pwrite(fd_, data.data() + written, data.size() - written,
                                       static_cast<off_t>(offset + written));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) raiseErrno("Cannot write " + partPath_.string());
            written += static_cast<std::size_t>(n);
        }
        // Hashing happens only after the whole chunk is on disk. The range is not marked done
        // here: the caller does that with markDone.
        digest_.update(offset, data);
    }

    std::string sha256(std::uint64_t size) override {
        // What did not come in order is read back from the file.
        if (::ftruncate(fd_, static_cast<off_t>(size)) != 0)
            raiseErrno("Cannot write " + partPath_.string());
        // A separate read-only descriptor is needed because fd_ was opened write-only.
        const int reader = ::open(partPath_.c_str(), O_RDONLY | O_CLOEXEC);
        if (reader < 0) raiseErrno("Cannot read " + partPath_.string());
        // Closes the reader on every way out, including the throws below.
        struct Close {
            int fd;
            ~Close() { ::close(fd); }
        } close{reader};
        std::vector<char> block(READ_BACK_BLOCK);
        // Reads from where in-order hashing stopped up to size. A digest at 10 MiB with size 25
        // MiB takes fifteen 1 MiB reads.
        while (digest_.position() < size) {
            const auto wanted = static_cast<std::size_t>(
                std::min<std::uint64_t>(block.size(), size - digest_.position()));
            const ssize_t n =
                ::pread(reader, block.data(), wanted, static_cast<off_t>(digest_.position()));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) raiseErrno("Cannot read " + partPath_.string());
            // Reaching end of file before size raises an error instead of looping forever.
            if (n == 0) throw OSError(partPath_.string() + " is shorter than what was written");
            digest_.update(digest_.position(),
                           std::span(block.data(), static_cast<std::size_t>(n)));
        }
        return digest_.finish();
    }

    void markDone(std::uint64_t begin, std::uint64_t end) override { state_.done.add(begin, end); }

    DownloadState& state() override { return state_; }

    void saveState(bool throttled) override {
        // After commit or discard fd_ is -1, so no state file appears again beside a finished or
        // dropped download.
        if (fd_ < 0) return;
        const auto now = std::chrono::steady_clock::now();
        // A throttled call writes at most once a second. lastSave_ starts at the clock's epoch, so
        // the first call always writes.
        if (throttled && now - lastSave_ < std::chrono::seconds(1)) return;
        lastSave_ = now;
        const std::string temporary = statePath_.string() + ".new";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << toJson(state_).dump();
            if (!out) raiseErrno("Cannot write " + temporary);
        }
        if (std::rename(temporary.c_str(), statePath_.c_str()) != 0)
            raiseErrno("Cannot write " + statePath_.string());
    }

    void commit() override {
        // std::exchange marks the file closed even when close fails, so saveState and resumable
        // then see no partial file to keep.
        if (::close(std::exchange(fd_, -1)) != 0) raiseErrno("Cannot write " + partPath_.string());
        // A name the sender chose never replaces a file that appeared meanwhile.
        const unsigned flags = replace_ ? 0 : RENAME_NOREPLACE;
        if (::renameat2(AT_FDCWD, partPath_.c_str(), AT_FDCWD, path_.c_str(), flags) != 0)
            raiseErrno("Cannot name the file " + path_.string());
        std::error_code ignored;
        // The state describes only the part file, which has now been renamed.
        std::filesystem::remove(statePath_, ignored);
    }

    void discard() override {
        // Both files are removed and nothing is renamed: NAME stays untouched.
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
        std::error_code ignored;
        std::filesystem::remove(partPath_, ignored);
        std::filesystem::remove(statePath_, ignored);
    }

    std::string displayName() const override { return path_.string(); }
    // True while the part file is open, and false once it is committed or discarded.
    bool resumable() const override { return fd_ >= 0; }

  private:
    std::filesystem::path path_;
    std::filesystem::path partPath_;
    std::filesystem::path statePath_;
    bool replace_;
    DownloadState state_;
    // -1 means closed: no part file is being kept.
    int fd_ = -1;
    InOrderDigest digest_;
    std::chrono::steady_clock::time_point lastSave_{};
};

// Standard output, or a device or pipe the user named: the bytes go out in
// order, as they are verified.
class StreamOutput : public DownloadOutput {
  public:
    // owned is false for standard output, so the process's descriptor is not closed.
    StreamOutput(int fd, std::string name, bool owned)
        : fd_(fd), name_(std::move(name)), owned_(owned) {}
    ~StreamOutput() override {
        if (owned_) ::close(fd_);
    }
    void write(std::uint64_t offset, std::span<const char> data) override {
        // Any gap or repeated offset is rejected, because a stream cannot seek.
        if (offset != position_) throw RuntimeError(name_ + " takes the bytes in order only");
        std::size_t written = 0;
        while (written < data.size()) {
            const ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) raiseErrno("Cannot write to " + name_);
            written += static_cast<std::size_t>(n);
        }
        digest_.update(offset, data);
        position_ += data.size();
    }
    std::string sha256(std::uint64_t size) override {
        // A short stream is an error, not a digest of the bytes that did arrive.
        if (position_ != size) throw RuntimeError(name_ + " did not get every byte");
        return digest_.finish();
    }
    // There is nothing to resume on a stream, so the state stays default and these do nothing.
    void markDone(std::uint64_t, std::uint64_t) override {}
    DownloadState& state() override { return state_; }
    void saveState(bool) override {}
    void commit() override {}
    void discard() override {}
    std::string displayName() const override { return name_; }
    bool resumable() const override { return false; }

  private:
    int fd_;
    std::string name_;
    bool owned_;
    std::uint64_t position_ = 0;
    InOrderDigest digest_;
    DownloadState state_;
};

}  // namespace

// ranges_ maps begin to end, and its ranges never overlap or touch. From {[0,10),[20,30)},
// add(10,20) finds [20,30), merges the previous [0,10) because 10 >= 10, absorbs [20,30) because
// 20 <= 20, and leaves {[0,30)}.
void ByteRanges::add(std::uint64_t begin, std::uint64_t end) {
    if (begin >= end) return;
    auto it = ranges_.upper_bound(begin);
    if (it != ranges_.begin()) {
        auto previous = std::prev(it);
        if (previous->second >= begin) {
            begin = previous->first;
            end = std::max(end, previous->second);
            it = ranges_.erase(previous);
        }
    }
    while (it != ranges_.end() && it->first <= end) {
        end = std::max(end, it->second);
        it = ranges_.erase(it);
    }
    ranges_.emplace(begin, end);
}

bool ByteRanges::contains(std::uint64_t begin, std::uint64_t end) const {
    // An empty range counts as contained. Otherwise the last range starting at or before begin
    // must reach end, and one range suffices because adjacent ones are merged.
    if (begin >= end) return true;
    auto it = ranges_.upper_bound(begin);
    if (it == ranges_.begin()) return false;
    --it;
    return it->first <= begin && it->second >= end;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> ByteRanges::missing(std::uint64_t begin,
                                                                         std::uint64_t end) const {
    // From {[0,10),[20,30)}, missing(5,25) moves at to 10, records the gap [10,20) before [20,30),
    // then moves at to 30, which leaves no tail. The result is [(10,20)].
    std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
    std::uint64_t at = begin;
    for (const auto& [first, last] : ranges_) {
        if (last <= at) continue;
        if (first >= end) break;
        if (first > at) gaps.emplace_back(at, first);
        at = std::max(at, last);
    }
    if (at < end) gaps.emplace_back(at, end);
    return gaps;
}

std::uint64_t ByteRanges::total() const {
    std::uint64_t sum = 0;
    // Merged ranges never overlap, so the sum counts each byte once.
    for (const auto& [begin, end] : ranges_) sum += end - begin;
    return sum;
}

bool isStreamOutput(const std::string& path) {
    if (path == "-") return true;
    struct stat info {};
    // A path that does not exist makes stat fail, so it becomes an ordinary file output. stat
    // follows symbolic links, so a link to a device counts as a stream.
    return ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

std::unique_ptr<DownloadOutput> openFileOutput(FileOutputOptions options) {
    if (isStreamOutput(options.path.string())) {
        // Writing to an existing device or pipe requires that the user named it.
        if (!options.replace)
            throw UserError(options.path.string() + " already exists: choose another name with -o");
        // There is no O_CREAT or O_TRUNC: the existing device or pipe is opened as it is.
        const int fd = ::open(options.path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) raiseErrno("Cannot write " + options.path.string());
        return std::make_unique<StreamOutput>(fd, options.path.string(), true);
    }
    return std::make_unique<FileOutput>(std::move(options));
}

std::unique_ptr<DownloadOutput> openStandardOutput() {
    // Standard output is not owned, so destroying the output leaves it open.
    return std::make_unique<StreamOutput>(STDOUT_FILENO, "standard output", false);
}

}  // namespace pwg::get
