#include "addons/Upload/Crc32c.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace pwg::upload {
namespace {

std::vector<std::byte> bytesOf(const std::string& text) {
    std::vector<std::byte> bytes(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = static_cast<std::byte>(text[i]);
    return bytes;
}

std::vector<std::byte> filled(std::size_t n, int first, int step) {
    std::vector<std::byte> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::byte>((first + step * static_cast<int>(i)) & 0xFF);
    return bytes;
}

struct Vector {
    const char* name;
    std::vector<std::byte> input;
    std::uint32_t expected;
};

// The check value of the Castagnoli CRC and the iSCSI test patterns (RFC 3720, B.4).
const std::vector<Vector>& standardVectors() {
    static const std::vector<Vector> vectors = {
        {"empty", {}, 0x00000000u},
        {"check value 123456789", bytesOf("123456789"), 0xE3069283u},
        {"32 zero bytes", filled(32, 0, 0), 0x8A9136AAu},
        {"32 bytes of 0xFF", filled(32, 0xFF, 0), 0x62A8AB43u},
        {"32 ascending bytes", filled(32, 0, 1), 0x46DD794Eu},
        {"32 descending bytes", filled(32, 31, -1), 0x113FDB5Cu},
        {"quick brown fox", bytesOf("The quick brown fox jumps over the lazy dog"), 0x22620404u},
    };
    return vectors;
}

using Path = std::uint32_t (*)(std::span<const std::byte>, std::uint32_t);

struct NamedPath {
    const char* name;
    Path path;
    bool available;
};

std::vector<NamedPath> paths() {
    return {{"portable", &crc32cPortable, true},
            {"hardware", &crc32cHardware, crc32cHardwareAvailable()},
            {"chosen", &crc32c, true}};
}

TEST(Crc32c, StandardVectorsOnEveryPath) {
    for (const auto& path : paths()) {
        if (!path.available) {
            ADD_FAILURE() << "this machine has no SSE4.2; the hardware path is untested here";
            continue;
        }
        for (const auto& vector : standardVectors())
            EXPECT_EQ(path.path(vector.input, CRC32C_INITIAL), vector.expected)
                << path.name << ": " << vector.name;
    }
}

// A chunk's checksum is computed piece by piece from the file; every split,
// at any alignment, must give the value of the whole.
TEST(Crc32c, ContinuedOverPiecesEqualsWhole) {
    std::mt19937 random(7);
    std::vector<std::byte> data(100003);
    for (auto& b : data) b = static_cast<std::byte>(random() & 0xFF);
    const std::uint32_t whole = crc32cPortable(data);
    for (const auto& path : paths()) {
        if (!path.available) continue;
        EXPECT_EQ(path.path(data, CRC32C_INITIAL), whole) << path.name;
        for (std::size_t split : {1u, 7u, 8u, 4095u, 65536u, 99999u}) {
            const std::span<const std::byte> all(data);
            const std::uint32_t first = path.path(all.first(split), CRC32C_INITIAL);
            EXPECT_EQ(path.path(all.subspan(split), first), whole)
                << path.name << " split at " << split;
        }
        // Unaligned starts: the eight-byte steps must not depend on alignment.
        for (std::size_t offset = 1; offset < 8; ++offset) {
            const std::span<const std::byte> tail = std::span<const std::byte>(data).subspan(offset);
            EXPECT_EQ(path.path(tail, CRC32C_INITIAL), crc32cPortable(tail))
                << path.name << " offset " << offset;
        }
    }
}

}  // namespace
}  // namespace pwg::upload
