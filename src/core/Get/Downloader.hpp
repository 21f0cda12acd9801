#pragma once
// `pwg get`: downloads a share from its link, as the recipient's terminal
// tool. A plain link's file is checked against the SHA-256 the share gives
// at `/<uid>/info`; an end-to-end encrypted link (with `#<key>`) is opened
// record by record as it arrives and checked against the digest sealed in
// its last record. Either way the download may run in several byte ranges at
// once and may be continued after an interruption.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bases/Kernel/Errors.hpp"

namespace pwg::get {

// What a script can rely on: the exit status of `pwg get`.
enum GetStatus : int {
    GET_OK = 0,             // saved and verified (or saved; the share gives no digest)
    GET_FAILED = 1,         // not saved: network, server or disk; `-c` may continue it
    GET_USAGE = 2,          // the command line or the link is wrong
    GET_INTEGRITY = 3,      // the bytes are not what the sharer sent: nothing is kept
    GET_REFUSED = 4,        // the share wants a password, and none or a wrong one came
    GET_GONE = 5,           // the share has ended, or reached its download limit
    GET_INTERRUPTED = 130,  // Ctrl+C; `-c` continues it
};

// The share is protected and no accepted password was given.
class AccessRefused : public Error {
  public:
    using Error::Error;
};

// The share no longer serves the file (404, 410, 403).
class ShareGone : public Error {
  public:
    using Error::Error;
};

// The link cannot be used as it was given (an encrypted share's link without
// its key): the user must mend it.
class LinkProblem : public Error {
  public:
    using Error::Error;
};

struct GetOptions {
    std::string link;
    // A file name, "-" for standard output, or nothing: the share's name.
    std::optional<std::string> output;
    bool resume = false;
    // Byte ranges fetched at once.
    int connections = 1;
    // The protected link's user name; else the link's own, else the default.
    std::optional<std::string> user;
};

struct GetResult {
    std::string savedAs;
    std::uint64_t size = 0;
    std::string sha256;
    bool verified = false;
    bool encrypted = false;
    // Written in order to a stream (standard output, a device, a pipe).
    bool streamed = false;
};

class Downloader {
  public:
    static constexpr int MAX_CONNECTIONS = 16;

    explicit Downloader(GetOptions options);
    ~Downloader();
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // Throws AccessRefused, ShareGone, LinkProblem, IntegrityError (nothing
    // kept), UserInterrupt and the kernel's errors for the rest.
    GetResult run();

    // Whether a partial file is kept for `-c` after run() failed.
    bool resumable() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pwg::get
