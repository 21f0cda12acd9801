/*
 * Presents a set of folders as one uncompressed ZIP archive that can be read at any offset without
 * building it on disk. layOut() fixes every offset up front from names and sizes: each entry's
 * local header followed by its bytes, then the central records, then the end records. A background
 * thread then computes the CRC-32 of each file in order. Header and central-record bytes need
 * their entry's CRC, so read() waits and whenReadable() defers until checked_ has passed them.
 * Files are reopened by path and compared by identity, size and modification time; a mismatch is
 * recorded once per entry through fail() and turns later reads into ContentChangedError.
 */
#include "bases/Content/FolderArchive.hpp"

#include <fcntl.h>
#include <libdeflate.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bases/Content/detail/Descriptor.hpp"
#include "bases/Content/detail/ZipRecords.hpp"
#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Logger.hpp"

namespace pwg {

namespace {

// Large enough that system calls cost nothing next to the checksum, small
// enough to stay in the CPU's caches.
constexpr std::size_t CHECKSUM_BLOCK = 1 << 20;
// Files kept open for reading and sending; a download goes through them one
// after the other, so a few cover every transfer at once.
constexpr std::size_t OPEN_FILES = 16;
// How often changed() looks at the files being sent, and how often the
// checksum pass reports its progress.
constexpr std::chrono::milliseconds CHANGE_CHECK_EVERY{100};
// A value of zero would report on every block read.
constexpr std::chrono::milliseconds PROGRESS_EVERY{250};
// A read that has to wait waits for this much at once.
constexpr std::uint64_t WAIT_BATCH = 1 << 20;
// Entries listed in info().
constexpr std::size_t LISTED_ENTRIES = 20;

// A monotonic clock, so that the change-check throttle is not disturbed when the wall clock is
// set.
std::int64_t steadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Opened without following a link or waiting on a pipe put in the file's place.
int openForReading(const std::string& path) {
    // With O_NOFOLLOW, a symbolic link now standing at the path makes open fail with ELOOP, which
    // callers report as a replaced file.
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
}

zip::EntryFields fieldsOf(const detail::FolderEntry& entry, std::uint32_t dosTime,
                          std::uint64_t localOffset) {
    return {.name = entry.name,
            .size = entry.size,
            .mode = entry.mode,
            .modified = entry.modified.tv_sec,
            .dosTime = dosTime,
            .localOffset = localOffset};
}

// A strong validator from everything the archive's bytes are made of, short
// of the files' contents: names, sizes, modes, times and identities.
std::string validatorOf(const std::vector<detail::FolderEntry>& entries,
                        const std::vector<std::uint32_t>& dosTimes, std::uint64_t size) {
    // The context is freed by the unique_ptr on every path out, including the throw.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw RuntimeError("SHA-256 unavailable");
    auto add = [&context](const void* data, std::size_t length) {
        EVP_DigestUpdate(context.get(), data, length);
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        const std::uint64_t numbers[] = {entry.size,
                                         entry.mode,
                                         static_cast<std::uint64_t>(entry.modified.tv_sec),
                                         static_cast<std::uint64_t>(entry.modified.tv_nsec),
                                         dosTimes[i],
                                         static_cast<std::uint64_t>(entry.device),
                                         static_cast<std::uint64_t>(entry.inode)};
        // The name is hashed with its terminating NUL, so "ab" followed by "c" hashes differently
        // from "a" followed by "bc".
        add(entry.name.data(), entry.name.size() + 1);
        add(numbers, sizeof numbers);
    }
    add(&size, sizeof size);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    // Only the first 16 digest bytes are kept, giving 32 hex characters.
    for (unsigned int i = 0; i < 16 && i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xF];
    }
    return text;
}

}  // namespace

// Shared ownership lets a descriptor handed out in a FileSlice stay open after openFile() drops it
// from its cache.
class FolderArchive::OpenFile {
  public:
    explicit OpenFile(detail::Descriptor descriptor) : descriptor_(std::move(descriptor)) {}
    int fd() const { return descriptor_.get(); }

  private:
    detail::Descriptor descriptor_;
};

std::shared_ptr<FolderArchive> FolderArchive::open(const std::vector<std::filesystem::path>& paths,
                                                   Options options) {
    if (paths.empty()) throw ValueError("An archive needs at least one path.");
    // The tree is walked here, before construction, so the constructor starts from complete
    // entries.
    return std::shared_ptr<FolderArchive>(
        new FolderArchive(detail::walkFolders(paths), std::move(options)));
}

FolderArchive::FolderArchive(detail::FolderTree tree, Options options)
    : tree_(std::move(tree)), options_(std::move(options)) {
    layOut();
    // The thread starts only after layOut() has sized crcs_ and places_, which it writes and
    // reads.
    pass_ = std::thread([this] { checksumPass(); });
}

FolderArchive::~FolderArchive() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Pending whenReadable callbacks are dropped without being called. Blocked readers wake on
        // the notify, see stopping_ and throw.
        waiters_.clear();
    }
    progressed_.notify_all();
    if (pass_.joinable()) pass_.join();
}

// The offsets follow from names and sizes alone, because data is stored uncompressed. For example,
// entry 0 with a 50-byte local header and 1000 bytes has local 0 and data 50, and entry 1 starts
// at 1050.
void FolderArchive::layOut() {
    const auto& entries = tree_.entries;
    places_.resize(entries.size());
    crcs_.assign(entries.size(), 0);
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        auto& place = places_[i];
        place.dosTime = zip::dosDateTime(entry.modified.tv_sec);
        place.local = offset;
        place.data = offset + zip::localHeaderSize(fieldsOf(entry, place.dosTime, offset));
        offset = place.data + entry.size;
        if (!entry.isFolder()) {
            ++fileCount_;
            contentSize_ += entry.size;
        }
        modified_ = std::max<std::time_t>(modified_, entry.modified.tv_sec);
    }
    centralOffset_ = offset;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        places_[i].central = offset;
        offset +=
            zip::centralRecordSize(fieldsOf(entries[i], places_[i].dosTime, places_[i].local));
    }
    centralEnd_ = offset;
    // The end records are built once here and copied as they are by copyAt().
    zip::appendEndRecords(endRecords_, entries.size(), centralOffset_,
                          centralEnd_ - centralOffset_);
    size_ = centralEnd_ + endRecords_.size();

    std::vector<std::uint32_t> dosTimes(places_.size());
    for (std::size_t i = 0; i < places_.size(); ++i) dosTimes[i] = places_[i].dosTime;
    // The validator changes whenever a name, size, mode, time or file identity changes, without
    // reading any file contents.
    validator_ = validatorOf(entries, dosTimes, size_);
}

nlohmann::ordered_json FolderArchive::info() const {
    auto out = ShareContent::info();
    out["entryCount"] = entryCount();
    out["fileCount"] = fileCount_;
    out["contentSize"] = contentSize_;
    auto list = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < std::min(LISTED_ENTRIES, tree_.entries.size()); ++i)
        list.push_back({{"name", tree_.entries[i].name}, {"size", tree_.entries[i].size}});
    out["firstEntries"] = std::move(list);
    return out;
}

std::size_t FolderArchive::entryAt(std::uint64_t offset) const {
    // This finds the last entry whose local header starts at or before the offset. It expects an
    // offset below centralOffset_; offset 0 gives entry 0.
    const auto after =
        std::upper_bound(places_.begin(), places_.end(), offset,
                         [](std::uint64_t at, const Place& p) { return at < p.local; });
    return static_cast<std::size_t>(after - places_.begin()) - 1;
}

std::size_t FolderArchive::recordAt(std::uint64_t offset) const {
    const auto after =
        std::upper_bound(places_.begin(), places_.end(), offset,
                         [](std::uint64_t at, const Place& p) { return at < p.central; });
    return static_cast<std::size_t>(after - places_.begin()) - 1;
}

// Everything but a record whose CRC is not known yet can be read: the
// first such record at or after `offset` ends what is readable.
std::uint64_t FolderArchive::readable(std::uint64_t offset) const {
    if (offset >= size_) return 0;
    const std::size_t count = places_.size();
    const std::size_t checked = checked_.load(std::memory_order_acquire);
    // Past the central records, only the fixed end records remain, so nothing waits.
    if (checked == count || offset >= centralEnd_) return size_ - offset;
    if (offset < centralOffset_) {
        const std::size_t index = entryAt(offset);
        // The header of an entry whose CRC is not yet known cannot be built. Its file bytes can be
        // read, because they do not depend on the CRC.
        if (index >= checked && offset < places_[index].data) return 0;
        const std::size_t next = std::max(index + 1, checked);
        // Example with three entries and checked 1: in entry 0, readable bytes run up to entry 1's
        // local header. In entry 2's data they run up to entry 1's central record, since entry 0's
        // central record is known.
        return (next < count ? places_[next].local : places_[checked].central) - offset;
    }
    if (recordAt(offset) >= checked) return 0;
    return places_[checked].central - offset;
}

void FolderArchive::whenReadable(std::uint64_t offset, std::function<void()> ready) {
    if (!ready) return;
    {
        std::lock_guard lock(mutex_);
        // The check, the registration and the pass's scan of waiters_ all happen under mutex_.
        if (offset < size_ && readable(offset) == 0 && !stopping_) {
            const auto need = checkedNeeded(offset, 1);
            lowerWakeAt(need);
            // This is re-read after wakeAt_ is lowered: if the pass stored checked_ before seeing
            // the lower mark, the new count is seen here and the callback runs now.
            if (checked_.load() < need) {
                waiters_.emplace_back(need, std::move(ready));
                return;
            }
        }
    }
    // The callback runs outside the lock, because it may read.
    ready();
}

std::size_t FolderArchive::read(std::uint64_t offset, std::span<char> buffer) {
    if (offset >= size_) return 0;
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - offset));
    std::size_t done = 0;
    while (done < wanted) {
        const auto at = offset + done;
        if (const auto available = readable(at)) {
            const auto count =
                static_cast<std::size_t>(std::min<std::uint64_t>(available, wanted - done));
            copyAt(at, buffer.data() + done, count);
            done += count;
            continue;
        }
        // Waits for a good stretch at once, not for every small file's
        // checksum one after the other.
        const auto need = checkedNeeded(at, std::min<std::uint64_t>(wanted - done, WAIT_BATCH));
        std::unique_lock lock(mutex_);
        // The loop re-checks after each wake, because notify_all wakes every reader, whatever its
        // need. Lowering wakeAt_ each time restores a mark that the pass may have reset.
        while (!stopping_ && checked_.load() < need) {
            lowerWakeAt(need);
            progressed_.wait(lock);
        }
        if (stopping_) throw RuntimeError("The shared archive was closed.");
    }
    return done;
}

// How many entries must have their checksums for [offset, offset + count)
// to be readable: every record that starts before its end.
std::size_t FolderArchive::checkedNeeded(std::uint64_t offset, std::uint64_t count) const {
    if (offset >= centralEnd_ || count == 0) return 0;
    // Example: a range ending in central record 4 needs five checked entries. A zero-length range
    // needs none.
    const auto last = std::min(offset + count, centralEnd_) - 1;
    return (last < centralOffset_ ? entryAt(last) : recordAt(last)) + 1;
}

void FolderArchive::lowerWakeAt(std::size_t need) {
    auto current = wakeAt_.load();
    // The loop keeps the smallest need among all waiters; compare_exchange_weak may fail
    // spuriously, so it retries while the need is still lower.
    while (need < current && !wakeAt_.compare_exchange_weak(current, need)) {
    }
}

void FolderArchive::copyAt(std::uint64_t offset, char* out, std::size_t count) {
    // Each piece is either a rebuilt header, file bytes or end-record bytes. Headers are rebuilt
    // from the same fields layOut() measured, so their sizes match the offsets it fixed.
    std::string record;
    while (count > 0) {
        std::uint64_t end = 0;
        if (offset < centralOffset_) {
            const auto index = entryAt(offset);
            const auto& place = places_[index];
            // The recorded failure is thrown before any byte of a changed entry, even a header, is
            // copied.
            if (auto why = failure(index)) throw ContentChangedError(*why);
            const auto& entry = tree_.entries[index];
            if (offset < place.data) {
                record.clear();
                zip::appendLocalHeader(record, fieldsOf(entry, place.dosTime, place.local),
                                       crcs_[index]);
                end = place.data;
                std::memcpy(out, record.data() + (offset - place.local),
                            static_cast<std::size_t>(std::min<std::uint64_t>(count, end - offset)));
            } else {
                end = place.data + entry.size;
                readFileBytes(
                    index, offset - place.data, out,
                    static_cast<std::size_t>(std::min<std::uint64_t>(count, end - offset)));
            }
        } else if (offset < centralEnd_) {
            const auto index = recordAt(offset);
            const auto& place = places_[index];
            if (auto why = failure(index)) throw ContentChangedError(*why);
            record.clear();
            zip::appendCentralRecord(
                record, fieldsOf(tree_.entries[index], place.dosTime, place.local), crcs_[index]);
            end = place.central + record.size();
            std::memcpy(out, record.data() + (offset - place.central),
                        static_cast<std::size_t>(std::min<std::uint64_t>(count, end - offset)));
        } else {
            end = size_;
            std::memcpy(out, endRecords_.data() + (offset - centralEnd_),
                        static_cast<std::size_t>(std::min<std::uint64_t>(count, end - offset)));
        }
        const auto copied = static_cast<std::size_t>(std::min<std::uint64_t>(count, end - offset));
        offset += copied;
        out += copied;
        count -= copied;
    }
}

// The offset here is within the file, not the archive.
void FolderArchive::readFileBytes(std::size_t index, std::uint64_t offset, char* out,
                                  std::size_t count) {
    const auto file = openFile(index);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got =
            ::pread(file->fd(), out + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw OSError("Cannot read the shared file \"" +
                          detail::printableName(tree_.diskPath(tree_.entries[index])) +
                          "\": " + std::strerror(errno));
        }
        // A zero before count bytes means the file is shorter than announced; it is reported below
        // as modified.
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    // Checked after reading: what was read belongs to the announced version
    // only if the file still is that version now.
    struct stat now {};
    std::optional<std::string> why;
    if (::fstat(file->fd(), &now) != 0)
        why = describe(index, "cannot be read any more");
    else if (done < count)
        why = describe(index, "was modified while it was shared");
    else
        why = differs(index, now);
    if (why) {
        fail(index, *why);
        throw ContentChangedError(*why);
    }
}

// The cache is least recently used, front first. Opening happens outside filesMutex_, so other
// lookups are not held up by a slow open.
std::shared_ptr<FolderArchive::OpenFile> FolderArchive::openFile(std::size_t index) const {
    {
        std::lock_guard lock(filesMutex_);
        const auto found = std::find_if(openFiles_.begin(), openFiles_.end(),
                                        [index](const auto& open) { return open.first == index; });
        if (found != openFiles_.end()) {
            // The found entry moves to the front and the others shift back by one.
            std::rotate(openFiles_.begin(), found, found + 1);
            return openFiles_.front().second;
        }
    }
    const auto& entry = tree_.entries[index];
    detail::Descriptor descriptor(openForReading(tree_.diskPath(entry)));
    struct stat now {};
    std::optional<std::string> why;
    if (!descriptor || ::fstat(descriptor.get(), &now) != 0)
        why = describe(index, errno == ENOENT  ? "was deleted or moved while it was shared"
                              : errno == ELOOP ? "was replaced while it was shared"
                                               : "cannot be read any more");
    else if (now.st_dev != entry.device || now.st_ino != entry.inode)
        why = describe(index, "was replaced while it was shared");
    else
        why = differs(index, now);
    if (why) {
        fail(index, *why);
        throw ContentChangedError(*why);
    }
    auto file = std::make_shared<OpenFile>(std::move(descriptor));
    std::lock_guard lock(filesMutex_);
    openFiles_.emplace(openFiles_.begin(), index, file);
    // Dropping the last entry closes its descriptor only once no FileSlice still holds it.
    if (openFiles_.size() > OPEN_FILES) openFiles_.pop_back();
    return file;
}

std::optional<FileSlice> FolderArchive::fileSlice(std::uint64_t offset, std::uint64_t count) const {
    // Only file bytes can go through sendfile; headers and central records return nothing here and
    // are copied by read().
    if (offset >= centralOffset_ || count == 0) return std::nullopt;
    const auto index = entryAt(offset);
    const auto& place = places_[index];
    const auto end = place.data + tree_.entries[index].size;
    if (offset < place.data || offset >= end || failure(index)) return std::nullopt;
    try {
        auto file = openFile(index);
        const int fd = file->fd();
        return FileSlice{.fd = fd,
                         .offset = offset - place.data,
                         .count = std::min(count, end - offset),
                         .keepAlive = std::move(file)};
    } catch (const ContentChangedError&) {
        // The catch turns the error into nothing, so the caller falls back to read(), which throws
        // with the reason.
        return std::nullopt;  // read() says why
    }
}

std::optional<std::string> FolderArchive::changed() const {
    if (!anyFailure_.load()) {
        // Files being sent are looked at a few times a second, not for every
        // chunk: sendfile leaves no other moment to notice them change.
        const auto now = steadyMilliseconds();
        auto last = lastCheck_.load();
        // Only one caller per 100 milliseconds wins the compare-and-exchange and checks; the
        // others answer at once.
        if (now - last < CHANGE_CHECK_EVERY.count() ||
            !lastCheck_.compare_exchange_strong(last, now))
            return std::nullopt;
        std::vector<std::pair<std::size_t, std::shared_ptr<OpenFile>>> open;
        {
            std::lock_guard lock(filesMutex_);
            // The list is copied so that fstat runs without holding filesMutex_.
            open = openFiles_;
        }
        for (const auto& [index, file] : open) {
            struct stat info {};
            std::optional<std::string> why;
            if (::fstat(file->fd(), &info) != 0)
                why = describe(index, "cannot be read any more");
            else
                why = differs(index, info);
            if (why) fail(index, *why);
        }
        if (!anyFailure_.load()) return std::nullopt;
    }
    // Once any failure is recorded, the first one is answered on every call, with no throttle.
    std::lock_guard lock(mutex_);
    return firstFailure_;
}

std::optional<std::string> FolderArchive::differs(std::size_t index, const struct stat& now) const {
    const auto& entry = tree_.entries[index];
    // Times must match to the nanosecond; any difference counts as a modification.
    if (static_cast<std::uint64_t>(now.st_size) != entry.size ||
        !sameTime(now.st_mtim, entry.modified))
        return describe(index, "was modified while it was shared");
    return std::nullopt;
}

std::string FolderArchive::describe(std::size_t index, const char* what) const {
    return "The shared file \"" + detail::printableName(tree_.entries[index].name) + "\" " + what +
           ".";
}

void FolderArchive::fail(std::size_t index, const std::string& line) const {
    {
        std::lock_guard lock(mutex_);
        // Only the first reason for an entry is kept, so the log line and onChange come once per
        // entry. Both run outside the lock.
        if (!failures_.emplace(index, line).second) return;
        if (!firstFailure_) firstFailure_ = line;
        anyFailure_ = true;
    }
    getLogger("Content").info(line);
    if (options_.onChange) options_.onChange(line);
}

std::optional<std::string> FolderArchive::failure(std::size_t index) const {
    // Reading the atomic flag first spares every read the lock while nothing has failed.
    if (!anyFailure_.load()) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto found = failures_.find(index);
    if (found == failures_.end()) return std::nullopt;
    return found->second;
}

void FolderArchive::checksumPass() {
    std::uint64_t done = 0;
    auto lastReport = std::chrono::steady_clock::now();
    // Reports are limited to one per 250 milliseconds, except the first and the last, which are
    // forced.
    auto report = [&](bool last) {
        if (!options_.onChecksumProgress) return;
        const auto now = std::chrono::steady_clock::now();
        if (!last && now - lastReport < PROGRESS_EVERY) return;
        lastReport = now;
        options_.onChecksumProgress(done, contentSize_);
    };
    report(true);  // nothing read yet
    std::vector<char> block(CHECKSUM_BLOCK);
    for (std::size_t index = 0; index < tree_.entries.size(); ++index) {
        if (stopping_) return;
        const auto& entry = tree_.entries[index];
        std::uint32_t crc = 0;
        // An empty file keeps 0, which is the CRC-32 of no bytes.
        if (entry.size > 0) {
            try {
                crc = checksumOf(index, block, done, report);
            } catch (const std::exception& e) {
                getLogger("Content").warning(std::string("Checksum pass: ") + e.what());
                // A failed entry still counts as checked, so waiting readers go on and meet its
                // failure in copyAt() instead of waiting forever.
                fail(index, describe(index, "cannot be read any more"));
            }
        }
        crcs_[index] = crc;
        // crcs_[index] is written before this store, and readers load checked_ with acquire
        // ordering, so a reader that sees index + 1 also sees the CRC.
        checked_.store(index + 1);
        // Readers and callbacks waiting for this far are woken; the others
        // put their mark back.
        if (wakeAt_.load() <= index + 1) {
            std::vector<std::function<void()>> ready;
            {
                std::lock_guard lock(mutex_);
                wakeAt_ = NOBODY_WAITS;
                for (auto it = waiters_.begin(); it != waiters_.end();) {
                    if (it->first <= index + 1) {
                        ready.push_back(std::move(it->second));
                        it = waiters_.erase(it);
                    } else {
                        lowerWakeAt(it->first);
                        ++it;
                    }
                }
            }
            progressed_.notify_all();
            for (auto& callback : ready) callback();
        }
        report(false);
    }
    report(true);
    if (options_.onChecksumsDone) options_.onChecksumsDone();
}

std::uint32_t FolderArchive::checksumOf(std::size_t index, std::vector<char>& block,
                                        std::uint64_t& done,
                                        const std::function<void(bool)>& report) {
    const auto& entry = tree_.entries[index];
    detail::Descriptor file(openForReading(tree_.diskPath(entry)));
    struct stat info {};
    std::optional<std::string> why;
    if (!file || ::fstat(file.get(), &info) != 0)
        why = describe(index, errno == ENOENT  ? "was deleted or moved while it was shared"
                              : errno == ELOOP ? "was replaced while it was shared"
                                               : "cannot be read any more");
    else if (info.st_dev != entry.device || info.st_ino != entry.inode)
        why = describe(index, "was replaced while it was shared");
    else
        why = differs(index, info);
    if (why) {
        fail(index, *why);
        done += entry.size;
        return 0;
    }
    // A sequential hint is given only for files larger than one block.
    if (entry.size > block.size()) ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::uint32_t crc = 0;
    std::uint64_t offset = 0;
    while (offset < entry.size) {
        if (stopping_) return 0;
        const auto wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), entry.size - offset));
        const ssize_t got = ::pread(file.get(), block.data(), wanted, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            fail(index, describe(index, got == 0 ? "was modified while it was shared"
                                                 : "cannot be read any more"));
            // The unread remainder still counts as done, so progress reaches contentSize_.
            done += entry.size - offset;
            return 0;
        }
        crc = static_cast<std::uint32_t>(
            libdeflate_crc32(crc, block.data(), static_cast<std::size_t>(got)));
        offset += static_cast<std::uint64_t>(got);
        done += static_cast<std::uint64_t>(got);
        report(false);
    }
    // A second look after the last block catches a file changed during the pass. The CRC is
    // returned anyway, and the failure stops any read.
    if (::fstat(file.get(), &info) != 0)
        why = describe(index, "cannot be read any more");
    else
        why = differs(index, info);
    if (why) fail(index, *why);
    return crc;
}

}  // namespace pwg
