#include "addons/Upload/UploadPlan.hpp"

#include <gtest/gtest.h>

namespace pwg::upload {
namespace {

constexpr std::uint64_t KIB = 1024;

TEST(UploadPlan, ChunkSizeGrowsWithTheFileAndBoundsAreInclusive) {
    struct Case {
        std::uint64_t fileSize;
        std::uint64_t chunkSize;
        std::uint64_t chunks;
    };
    const Case cases[] = {
        {600 * KIB, 600 * KIB, 1},  // one chunk holding the whole file
        {1, 1, 1},
        {50 * MIB, 4 * MIB, 13},
        {100 * MIB, 4 * MIB, 25},
        {500 * MIB, 4 * MIB, 125},
        {500 * MIB + 1, 8 * MIB, 63},
        {2 * GIB, 8 * MIB, 256},
        {3 * GIB, 16 * MIB, 192},
        {8 * GIB + 1, 32 * MIB, 257},
        {128 * GIB, 64 * MIB, 2048},
        {512 * GIB, 128 * MIB, 4096},
        {512 * GIB + 1, 256 * MIB, 2049},
    };
    for (const auto& c : cases) {
        const std::uint64_t size = calculateOptimalChunkSize(c.fileSize);
        EXPECT_EQ(size, c.chunkSize) << c.fileSize;
        EXPECT_EQ(countChunks(c.fileSize, size), c.chunks) << c.fileSize;
    }
}

TEST(UploadPlan, ServiceChunkSizeIsClampedAndZeroMeansComputed) {
    EXPECT_EQ(chooseChunkSize(100, 50 * MIB), MIB);
    EXPECT_EQ(chooseChunkSize(GIB, 50 * MIB), 256 * MIB);
    EXPECT_EQ(chooseChunkSize(5 * MIB, 50 * MIB), 5 * MIB);
    EXPECT_EQ(chooseChunkSize(0, 50 * MIB), 4 * MIB);
    EXPECT_EQ(chooseChunkSize(std::nullopt, 600 * KIB), 600 * KIB);
}

TEST(UploadPlan, AnEmptyFileIsOneChunk) {
    EXPECT_EQ(countChunks(0, calculateOptimalChunkSize(0)), 1u);
}

TEST(UploadPlan, ConcurrencyFitsHalfTheAvailableMemory) {
    EXPECT_EQ(adjustConcurrencyForMemory(256 * MIB, GIB), 2);
    EXPECT_EQ(adjustConcurrencyForMemory(4 * MIB, 32 * GIB), 8);
    EXPECT_EQ(adjustConcurrencyForMemory(16 * MIB, 190 * MIB), 5);  // 5.9 rounds down
    EXPECT_EQ(adjustConcurrencyForMemory(16 * MIB, 160 * MIB), 5);
    EXPECT_EQ(adjustConcurrencyForMemory(4 * MIB, std::nullopt), FALLBACK_CONCURRENCY);
}

TEST(UploadPlan, TimeLimitGrowsWithTheSize) {
    EXPECT_DOUBLE_EQ(uploadTimeLimit(0), 600);
    EXPECT_DOUBLE_EQ(uploadTimeLimit(10 * MIB), 600);
    EXPECT_DOUBLE_EQ(uploadTimeLimit(100 * MIB), 3300);
    EXPECT_DOUBLE_EQ(uploadTimeLimit(10 * MIB + MIB / 2), 615);
}

}  // namespace
}  // namespace pwg::upload
