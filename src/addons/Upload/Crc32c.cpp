#include "addons/Upload/Crc32c.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define PWG_CRC32C_X86 1
#endif

namespace pwg::upload {
namespace {

// The reflected Castagnoli polynomial.
constexpr std::uint32_t POLYNOMIAL = 0x82F63B78u;

// Eight tables, so the portable path folds eight bytes per step.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables makeTables() {
    Tables tables{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) ? POLYNOMIAL : 0u);
        tables[0][i] = crc;
    }
    for (std::uint32_t i = 0; i < 256; ++i)
        for (std::size_t t = 1; t < 8; ++t)
            tables[t][i] = (tables[t - 1][i] >> 8) ^ tables[0][tables[t - 1][i] & 0xFFu];
    return tables;
}

constexpr Tables TABLES = makeTables();

std::uint64_t load64(const std::byte* p) {
    std::uint64_t value;
    std::memcpy(&value, p, sizeof value);
    return value;  // little-endian hosts: the first byte is the lowest
}

}  // namespace

std::uint32_t crc32cPortable(std::span<const std::byte> bytes, std::uint32_t crc) {
    crc = ~crc;
    const std::byte* p = bytes.data();
    std::size_t n = bytes.size();
    while (n >= 8) {
        const std::uint64_t word = load64(p) ^ crc;
        crc = TABLES[7][word & 0xFF] ^ TABLES[6][(word >> 8) & 0xFF] ^
              TABLES[5][(word >> 16) & 0xFF] ^ TABLES[4][(word >> 24) & 0xFF] ^
              TABLES[3][(word >> 32) & 0xFF] ^ TABLES[2][(word >> 40) & 0xFF] ^
              TABLES[1][(word >> 48) & 0xFF] ^ TABLES[0][word >> 56];
        p += 8;
        n -= 8;
    }
    while (n--) crc = (crc >> 8) ^ TABLES[0][(crc ^ std::to_integer<std::uint32_t>(*p++)) & 0xFF];
    return ~crc;
}

#ifdef PWG_CRC32C_X86
__attribute__((target("sse4.2"))) std::uint32_t crc32cHardware(std::span<const std::byte> bytes,
                                                               std::uint32_t crc) {
    const std::byte* p = bytes.data();
    std::size_t n = bytes.size();
#if defined(__x86_64__)
    std::uint64_t wide = ~crc;
    while (n >= 8) {
        wide = _mm_crc32_u64(wide, load64(p));
        p += 8;
        n -= 8;
    }
    std::uint32_t value = static_cast<std::uint32_t>(wide);
#else
    std::uint32_t value = ~crc;
#endif
    while (n--) value = _mm_crc32_u8(value, std::to_integer<std::uint8_t>(*p++));
    return ~value;
}

bool crc32cHardwareAvailable() {
    static const bool available = __builtin_cpu_supports("sse4.2");
    return available;
}
#else
std::uint32_t crc32cHardware(std::span<const std::byte> bytes, std::uint32_t crc) {
    return crc32cPortable(bytes, crc);
}

bool crc32cHardwareAvailable() { return false; }
#endif

std::uint32_t crc32c(std::span<const std::byte> bytes, std::uint32_t crc) {
    return crc32cHardwareAvailable() ? crc32cHardware(bytes, crc) : crc32cPortable(bytes, crc);
}

}  // namespace pwg::upload
