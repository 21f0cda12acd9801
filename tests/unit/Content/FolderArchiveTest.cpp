// Folders shared as one archive: reads at any offset, reads that wait for
// checksums, and files changed mid-share. Whether the bytes are a valid
// archive is judged by outside readers in the end-to-end tests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bases/Content/FolderArchive.hpp"
#include "support/TestEnvironment.hpp"

namespace pwg {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;
using ::testing::HasSubstr;

// By default reads the whole archive from offset 0 in 1 MiB pieces.
std::string readAll(ShareContent& content, std::uint64_t from = 0, std::size_t step = 1 << 20) {
    std::string out;
    std::string buffer(step, '\0');
    while (const auto got = content.read(from + out.size(), buffer)) out.append(buffer, 0, got);
    return out;
}

// A gate the checksum pass stops at before it reads anything, so that a
// test sees the archive with no checksum known yet.
struct PassGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool open = false;
    std::promise<void> done;

    // The progress callback blocks the checksum pass at its first call, when read is 0. It stays
    // blocked until release() sets open. onChecksumsDone fulfils the promise that tests wait on.
    FolderArchive::Options options() {
        return {.onChecksumProgress =
                    [this](std::uint64_t read, std::uint64_t) {
                        if (read != 0) return;
                        std::unique_lock lock(mutex);
                        reached = true;
                        changed.notify_all();
                        // Tells waitUntilReached that the pass has arrived, then holds the
                        // checksum thread on the same mutex until release().
                        changed.wait(lock, [this] { return open; });
                    },
                .onChecksumsDone = [this] { done.set_value(); }};
    }
    void waitUntilReached() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return reached; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    // Unblocks the pass if a failed assertion left it waiting.
    ~PassGate() { release(); }
};

// Puts its own onChecksumsDone in place of any the caller passed. It waits for the checksum pass
// to finish, so later reads never block.
std::shared_ptr<FolderArchive> openChecked(const std::vector<fs::path>& paths,
                                           FolderArchive::Options options = {}) {
    std::promise<void> done;
    auto finished = done.get_future();
    options.onChecksumsDone = [&done] { done.set_value(); };
    auto archive = FolderArchive::open(paths, std::move(options));
    finished.wait();
    return archive;
}

TEST(FolderArchiveTest, ReadsAndSlicesAtAnyOffsetGiveTheBytesOfOneWholeRead) {
    TempDir dir;
    // A fixed seed gives the same file bytes and the same read offsets on every run.
    std::mt19937 random(7);
    std::string big(3 << 20, '\0');
    for (auto& byte : big) byte = static_cast<char>(random());
    writeFile(dir / "docs" / "big.bin", big);
    writeFile(dir / "docs" / "empty.txt", "");
    writeFile(dir / "docs" / "one.txt", "1");
    writeFile(dir / "docs" / "sub" / "mid.txt", std::string(100000, 'm'));
    writeFile(dir / "notes.txt", "loose file");

    const auto archive = openChecked({dir / "docs", dir / "notes.txt"});
    EXPECT_EQ(archive->name(), dir.path().filename().string() + ".zip");
    EXPECT_EQ(archive->mimeType(), "application/zip");
    // Seven entries: docs/, big.bin, empty.txt, one.txt, sub/, mid.txt and notes.txt. Five of them
    // are files, whose sizes add up to the content size.
    EXPECT_EQ(archive->entryCount(), 7u);
    EXPECT_EQ(archive->fileCount(), 5u);
    EXPECT_EQ(archive->contentSize(), big.size() + 1 + 100000 + 10);
    const auto info = archive->info();
    EXPECT_EQ(info["kind"], "archive");
    EXPECT_EQ(info["fileCount"], 5);
    EXPECT_EQ(info["firstEntries"][1],
              nlohmann::ordered_json({{"name", "docs/big.bin"}, {"size", big.size()}}));

    const auto whole = readAll(*archive);
    ASSERT_EQ(whole.size(), archive->size());
    // Stored as it is, after the folder's header and its own.
    EXPECT_EQ(whole.find(big), (30 + 5 + 9) + (30 + 12 + 9));
    // Three hundred reads of 1 to 70000 bytes at random offsets must each match the same span of
    // one whole read. Any slice offered must match that span too when read through its descriptor.
    for (int i = 0; i < 300; ++i) {
        const auto offset = random() % whole.size();
        std::string buffer(1 + random() % 70000, '\0');
        const auto got = archive->read(offset, buffer);
        ASSERT_EQ(got, std::min<std::size_t>(buffer.size(), whole.size() - offset));
        ASSERT_EQ(buffer.substr(0, got), whole.substr(offset, got)) << "at " << offset;
        if (const auto slice = archive->fileSlice(offset, buffer.size())) {
            std::string bytes(slice->count, '\0');
            ASSERT_EQ(
                ::pread(slice->fd, bytes.data(), bytes.size(), static_cast<off_t>(slice->offset)),
                static_cast<ssize_t>(bytes.size()));
            ASSERT_EQ(bytes, whole.substr(offset, bytes.size())) << "slice at " << offset;
        }
    }
    // A read at the size returns 0 even when given a 3 MiB buffer.
    EXPECT_EQ(archive->read(archive->size(), big), 0u);
    EXPECT_FALSE(archive->changed());

    // The same files give the same bytes; a file touched gives another validator.
    const auto again = openChecked({dir / "docs", dir / "notes.txt"});
    EXPECT_EQ(again->validator(), archive->validator());
    EXPECT_EQ(readAll(*again, 0, 4096), whole);
    // Moving one file's time back an hour is enough to change the validator of a new archive.
    fs::last_write_time(dir / "docs" / "one.txt",
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
    EXPECT_NE(openChecked({dir / "docs", dir / "notes.txt"})->validator(), archive->validator());
}

TEST(FolderArchiveTest, AReadWaitsForTheChecksumsItCoversAndNothingElse) {
    TempDir dir;
    writeFile(dir / "tree" / "a.txt", std::string(5000, 'a'));
    writeFile(dir / "tree" / "b.txt", "b");
    const auto expected = readAll(*openChecked({dir / "tree"}));

    PassGate gate;
    const auto archive = FolderArchive::open({dir / "tree"}, gate.options());
    gate.waitUntilReached();
    EXPECT_FALSE(archive->checksumsDone());
    // Before any checksum is known, nothing is readable from the start.
    EXPECT_EQ(archive->readable(0), 0u);
    // The end records name no checksum.
    EXPECT_EQ(archive->readable(archive->size() - 22), 22u);
    bool toldEnd = false;
    // The offset is already readable, so the callback runs at once inside whenReadable. That is
    // why toldEnd is checked on the next line.
    archive->whenReadable(archive->size() - 1, [&] { toldEnd = true; });
    EXPECT_TRUE(toldEnd);
    std::promise<void> readyAtStart;
    archive->whenReadable(0, [&] { readyAtStart.set_value(); });
    // A whole read started on another thread must still be blocked after 200 ms, because it covers
    // checksums not yet computed.
    auto whole = std::async(std::launch::async, [&] { return readAll(*archive); });
    EXPECT_EQ(whole.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(readyAtStart.get_future().wait_for(std::chrono::seconds(0)),
              std::future_status::timeout);

    // Once the pass is released, the blocked read completes with the same bytes as an archive
    // whose checksums were ready from the start.
    gate.release();
    EXPECT_EQ(whole.get(), expected);
    gate.done.get_future().wait();
    EXPECT_TRUE(archive->checksumsDone());
    EXPECT_EQ(archive->readable(0), archive->size());
}

// A file whose size, time or identity is no longer what the archive
// announced: the reads that cover it fail and the sharer is told once; the
// rest of the archive is still read.
TEST(FolderArchiveTest, AFileChangedWhileSharedFailsTheReadsThatCoverIt) {
    using Change = std::function<void(const fs::path&)>;
    const struct {
        const char* name;
        Change change;
        const char* says;
        bool beforeChecksum;
    } cases[] = {
        {"grown", [](const fs::path& file) { std::ofstream(file, std::ios::app) << "more"; },
         "was modified while it was shared", false},
        {"touched",
         [](const fs::path& file) {
             fs::last_write_time(file, fs::last_write_time(file) - std::chrono::seconds(10));
         },
         "was modified while it was shared", false},
        {"touched before its checksum",
         [](const fs::path& file) {
             fs::last_write_time(file, fs::last_write_time(file) - std::chrono::seconds(10));
         },
         "was modified while it was shared", true},
        {"replaced",
         [](const fs::path& file) {
             writeFile(file.string() + ".new", std::string(1 << 20, 'b'));
             fs::rename(file.string() + ".new", file);
         },
         "was replaced while it was shared", false},
        {"deleted", [](const fs::path& file) { fs::remove(file); },
         "was deleted or moved while it was shared", false},
    };
    for (const auto& [label, change, says, beforeChecksum] : cases) {
        SCOPED_TRACE(label);
        TempDir dir;
        writeFile(dir / "tree" / "a.txt", "first");
        writeFile(dir / "tree" / "b.bin", std::string(1 << 20, 'b'));
        std::vector<std::string> told;
        PassGate gate;
        auto options = gate.options();
        options.onChange = [&told](const std::string& line) { told.push_back(line); };
        const auto archive = FolderArchive::open({dir / "tree"}, options);
        gate.waitUntilReached();
        // The "touched before its checksum" case changes the file while the pass is held at its
        // start. Every other case changes it after all checksums are done.
        if (beforeChecksum) change(dir / "tree" / "b.bin");
        gate.release();
        gate.done.get_future().wait();
        if (!beforeChecksum) change(dir / "tree" / "b.bin");

        // "tree/", then "tree/a.txt" and its 5 bytes, then b.bin's header.
        const auto headerOfB = 30 + 5 + 9 + (30 + 10 + 9 + 5);
        std::string start(headerOfB, '\0');
        // The leading bytes cover only "tree/" and the unchanged a.txt, so this read still
        // succeeds.
        EXPECT_EQ(archive->read(0, start), start.size());
        EXPECT_THAT(start, HasSubstr("first"));
        try {
            readAll(*archive);
            ADD_FAILURE() << "read a changed file";
        } catch (const ContentChangedError& e) {
            EXPECT_THAT(e.what(), HasSubstr("\"tree/b.bin\" " + std::string(says)));
        }
        // A read starting 200 bytes before the end must throw as well.
        EXPECT_THROW(readAll(*archive, archive->size() - 200), ContentChangedError);
        // No slice is offered for b.bin's data once the file has changed.
        EXPECT_FALSE(archive->fileSlice(headerOfB + 30 + 10 + 9, 10));
        ASSERT_TRUE(archive->changed());
        EXPECT_THAT(*archive->changed(), HasSubstr(says));
        // Several failed reads produce exactly one onChange line.
        EXPECT_EQ(told.size(), 1u);
    }
}

TEST(FolderArchiveTest, AFileBeingSentIsWatchedForChanges) {
    TempDir dir;
    writeFile(dir / "tree" / "b.bin", std::string(1 << 20, 'b'));
    const auto archive = openChecked({dir / "tree"});
    // Holding a slice of b.bin is what puts the file under watch.
    const auto slice = archive->fileSlice(200, 1 << 20);
    ASSERT_TRUE(slice);
    EXPECT_FALSE(archive->changed());
    std::ofstream(dir / "tree" / "b.bin", std::ios::app) << "more";
    // changed() looks at the files being sent a few times a second.
    std::optional<std::string> said;
    // Polls for up to 50 × 20 ms, which is one second in all.
    for (int i = 0; i < 50 && !said; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        said = archive->changed();
    }
    ASSERT_TRUE(said);
    EXPECT_THAT(*said, HasSubstr("\"tree/b.bin\" was modified"));
    // The descriptor stays open while the slice is held.
    char byte;
    EXPECT_EQ(::pread(slice->fd, &byte, 1, 0), 1);
}

}  // namespace
}  // namespace pwg
