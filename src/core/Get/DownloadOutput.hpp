#pragma once
// Where `pwg get` puts what it receives.
//
// A file is written as NAME.part beside NAME, with the download's state in
// NAME.part.json (which byte ranges of the stream are in, what the stream
// was), so that `pwg get -c` carries on where an interrupted run stopped.
// Only a complete, verified download is renamed to NAME; an incomplete one is
// never found under the name of the finished file.
//
// Standard output ("-o -") takes the bytes in order, as they are verified.
//
// Either way the content's SHA-256 is computed as the bytes go out in file
// order; bytes that came out of order (parallel ranges, a resumed run) are
// read back from the file once at the end.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pwg::get {

// Byte ranges [begin, end), merged as they are added.
class ByteRanges {
  public:
    void add(std::uint64_t begin, std::uint64_t end);
    bool contains(std::uint64_t begin, std::uint64_t end) const;
    // The parts of [begin, end) not added yet, in order.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> missing(std::uint64_t begin,
                                                                 std::uint64_t end) const;
    std::uint64_t total() const;
    const std::map<std::uint64_t, std::uint64_t>& ranges() const { return ranges_; }

  private:
    std::map<std::uint64_t, std::uint64_t> ranges_;
};

// What identifies a download across runs: a partial file is continued only
// for the same link and the same stream.
struct DownloadState {
    std::string link;
    std::uint64_t streamLength = 0;
    std::string identity;
    ByteRanges done;
    // Of an encrypted stream: the digest its last record carried, once read.
    std::optional<std::string> sha256;
};

class DownloadOutput {
  public:
    virtual ~DownloadOutput() = default;
    // Content bytes for `offset` of the file.
    virtual void write(std::uint64_t offset, std::span<const char> data) = 0;
    // The content's SHA-256 in hex, once all `size` bytes were written.
    virtual std::string sha256(std::uint64_t size) = 0;
    // Bytes [begin, end) of the stream are written: kept in the state.
    virtual void markDone(std::uint64_t begin, std::uint64_t end) = 0;
    virtual DownloadState& state() = 0;
    // Writes the state now (an interrupted or failed run), or at most once
    // a second (`throttled`).
    virtual void saveState(bool throttled) = 0;
    // The download is complete and verified: the file gets its name.
    virtual void commit() = 0;
    // The download is worthless (it failed its check): nothing is kept.
    virtual void discard() = 0;
    // Where the file ends up, for messages.
    virtual std::string displayName() const = 0;
    // True when a partial file is kept for `-c` to continue.
    virtual bool resumable() const = 0;
};

struct FileOutputOptions {
    std::filesystem::path path;
    // Continue NAME.part when its state matches `state` (link, length,
    // identity); otherwise start afresh.
    bool resume = false;
    // The user named the file (-o): it may replace an existing one.
    bool replace = false;
    DownloadState state;
};

// NAME.part and its state. UserError when NAME exists and may not be
// replaced; OSError when the partial file cannot be made. A NAME that is
// no regular file (a device such as /dev/null, a pipe) is written directly,
// in order, as standard output is: nothing is ever renamed over it.
std::unique_ptr<DownloadOutput> openFileOutput(FileOutputOptions options);
// Standard output; writes must come in order.
std::unique_ptr<DownloadOutput> openStandardOutput();
// Whether `path` names something that takes the bytes only in order: "-"
// (standard output) or an existing file that is not a regular one.
bool isStreamOutput(const std::string& path);

}  // namespace pwg::get
