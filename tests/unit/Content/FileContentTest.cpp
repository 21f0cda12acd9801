// The shared file as content: reads at offsets, the slices sendfile takes,
// and every way the file can stop being what the share announced.
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bases/Content/FileContent.hpp"
#include "support/TestEnvironment.hpp"

namespace pwg {
namespace {

using test::TempDir;
using test::writeFile;
using ::testing::HasSubstr;

// Reads from `from` onward in pieces of `step` bytes until read returns 0.
std::string readAll(ShareContent& content, std::uint64_t from, std::size_t step) {
    std::string out;
    std::string buffer(step, '\0');
    while (const auto got = content.read(from + out.size(), buffer)) out.append(buffer, 0, got);
    return out;
}

TEST(FileContentTest, ReadsAndSlicesStayWithinTheAnnouncedBytes) {
    TempDir dir;
    // The name has a space and an upper-case extension. The expected type application/pdf shows
    // that the extension is matched without regard to case.
    const auto path = dir.path() / "Report 2024.PDF";
    writeFile(path, "0123456789");
    const auto content = FileContent::open(path);
    EXPECT_EQ(content->kind(), ContentKind::FILE);
    EXPECT_EQ(content->name(), "Report 2024.PDF");
    EXPECT_EQ(content->mimeType(), "application/pdf");
    EXPECT_EQ(content->size(), 10u);
    EXPECT_EQ(content->info(),
              nlohmann::ordered_json({{"kind", "file"}, {"name", "Report 2024.PDF"}, {"size", 10}}));
    EXPECT_EQ(readAll(*content, 0, 3), "0123456789");
    // Starting at 7 with a 64-byte buffer gives the 3 bytes that remain. Starting at the size
    // gives nothing.
    EXPECT_EQ(readAll(*content, 7, 64), "789");
    EXPECT_EQ(readAll(*content, 10, 4), "");
    // readable(offset) is the number of bytes from offset to the end, 10 - 4 = 6. Past the end it
    // is 0, not negative.
    EXPECT_EQ(content->readable(4), 6u);
    EXPECT_EQ(content->readable(99), 0u);

    // The request for 100 bytes is clipped to the 2 bytes left after offset 8. At offset 10, the
    // size, no slice is offered at all.
    const auto slice = content->fileSlice(8, 100);
    ASSERT_TRUE(slice);
    EXPECT_EQ(slice->offset, 8u);
    EXPECT_EQ(slice->count, 2u);
    char bytes[2];
    // The slice's descriptor is read directly at its offset, the same way sendfile would read it.
    ASSERT_EQ(::pread(slice->fd, bytes, 2, 8), 2);
    EXPECT_EQ(std::string(bytes, 2), "89");
    EXPECT_FALSE(content->fileSlice(10, 1));
    EXPECT_FALSE(content->changed());
    // The validator stays as long as the file does.
    EXPECT_EQ(FileContent::open(path)->validator(), content->validator());
}

TEST(FileContentTest, EveryChangeOfTheFileIsNoticedAndNoByteOfItIsRead) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> change;
        const char* said;
    };
    // Each case changes the file after it was opened. changed() must name the file and the kind of
    // change, and any read must throw instead of returning bytes.
    const Case cases[] = {
        {"grown", [](const auto& path) { writeFile(path, "0123456789-and-more"); }, "modified"},
        {"rewritten in place, same size",
         [](const auto& path) {
             writeFile(path, "abcdefghij");
             // A second write within the file system's time granularity
             // would keep the time: this one moves it for certain.
             const timeval later[2] = {{0, 0}, {2000000000, 0}};
             ::utimes(path.c_str(), later);
         },
         "modified"},
        {"deleted", [](const auto& path) { std::filesystem::remove(path); }, "deleted or moved"},
        {"replaced by another file",
         [](const auto& path) {
             writeFile(path.string() + ".new", "0123456789");
             std::filesystem::rename(path.string() + ".new", path);
         },
         "replaced"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.path() / "shared.bin";
        writeFile(path, "0123456789");
        const auto content = FileContent::open(path);
        const auto validator = content->validator();
        c.change(path);
        const auto why = content->changed();
        ASSERT_TRUE(why);
        EXPECT_THAT(*why, HasSubstr("shared.bin"));
        EXPECT_THAT(*why, HasSubstr(c.said));
        std::string buffer(4, '\0');
        EXPECT_THROW(content->read(0, buffer), ContentChangedError);
        // When the path still exists, opening it again must give a validator different from the
        // one taken before the change.
        if (std::filesystem::exists(path)) EXPECT_NE(FileContent::open(path)->validator(), validator);
    }
}

TEST(FileContentTest, OnlyARegularFileThatCanBeReadIsContent) {
    TempDir dir;
    // A missing path gives OSError, while a directory is refused with UserError.
    EXPECT_THROW(FileContent::open(dir.path() / "missing"), OSError);
    EXPECT_THROW(FileContent::open(dir.path()), UserError);
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening it must neither hang for a writer nor succeed.
    EXPECT_THROW(FileContent::open(fifo), UserError);
}

}  // namespace
}  // namespace pwg
