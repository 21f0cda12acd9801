#pragma once
// What a share offers its recipients: one stream of bytes with a name, a type
// and a size known from the start. Every route reads the shared bytes through
// it: the download server, the direct transfer, the upload and the digest.
//
// The shared file is one kind of content (FileContent). Others plug in with no
// handler touched:
//  - bytes may not be there yet when asked for (a folder packed into an
//    archive as it is read, whose checksums are computed in the background):
//    readable() says how many can be read now without waiting, and
//    whenReadable() calls back once more can;
//  - bytes may lie in a file exactly as they are sent (the shared file, an
//    archive's stored entries): fileSlice() names them, so that the server
//    hands them to the socket with sendfile instead of copying them;
//  - what a recipient is shown before the download comes from the content
//    (info()): an encrypted stream shows its kind and the ciphertext's length,
//    never the name of what it hides.
//
// All members may be called from any thread at the same time; reads take
// their offset with them and share no position.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "bases/Kernel/Errors.hpp"

namespace pwg {

enum class ContentKind {
    FILE,       // one file, as it is on disk
    ARCHIVE,    // a folder, packed as it is read
    ENCRYPTED,  // an encrypted stream: only its kind and length are shown
};

// "file", "archive", "encrypted": the kind as the page and `/<uid>/info` name it.
const char* contentKindName(ContentKind kind);

// The content is no longer what the share announced (the file was changed,
// replaced or deleted): what would be read now disagrees with the announced
// size and digest, so nothing more of it may be sent. The sharer's doing,
// told in one line, not a fault of the program.
class ContentChangedError : public UserError {
  public:
    using UserError::UserError;
};

// `count` bytes of the open descriptor `fd` from `offset`, exactly as they go
// to the recipient. The descriptor belongs to the content and stays open as
// long as the content does.
struct FileSlice {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t count = 0;
    // Keeps `fd` open while the slice is held, for content that does not
    // keep all its descriptors open (an archive of many files).
    std::shared_ptr<const void> keepAlive;
};

class ShareContent {
  public:
    virtual ~ShareContent() = default;

    virtual ContentKind kind() const = 0;
    // The name the recipient saves the content under ("report.pdf",
    // "photos.zip"); content whose name must stay private answers a neutral one.
    virtual std::string name() const = 0;
    // The media type the recipient's browser is told.
    virtual std::string mimeType() const = 0;
    // Bytes of one whole download.
    virtual std::uint64_t size() const = 0;
    // Stays the same exactly as long as the bytes do: a strong entity tag
    // for a download resumed in ranges.
    virtual std::string validator() const = 0;
    // When the content was last modified, for "Last-Modified".
    virtual std::time_t modified() const = 0;
    // What the page and `/<uid>/info` show before the download:
    // {"kind": ..., "name": ..., "size": ...} by default.
    virtual nlohmann::ordered_json info() const;

    // Bytes from `offset` that read() answers now without waiting (never
    // more than are left). The default: all of them.
    virtual std::uint64_t readable(std::uint64_t offset) const;
    // Calls `ready`, on any thread and at most once, as soon as bytes at
    // `offset` can be read without waiting, or reading them would fail; at
    // once when they can already. The default: at once.
    virtual void whenReadable(std::uint64_t offset, std::function<void()> ready);
    // Copies up to `buffer.size()` bytes from `offset` into `buffer` and
    // answers how many; fewer only at the end, 0 at or past it. Waits for
    // bytes that are not there yet. ContentChangedError when the content is
    // no longer what was announced; OSError when it cannot be read.
    virtual std::size_t read(std::uint64_t offset, std::span<char> buffer) = 0;
    // The file slice behind the bytes from `offset` (at most `count` of
    // them, fewer where the slice ends), or nothing when those bytes must be
    // read through read(). The default: nothing.
    virtual std::optional<FileSlice> fileSlice(std::uint64_t offset, std::uint64_t count) const;
    // Nothing while the content is what was announced; otherwise one line
    // for the sharer saying what became of it. Cheap enough to ask before
    // every chunk sent.
    virtual std::optional<std::string> changed() const = 0;
};

}  // namespace pwg
