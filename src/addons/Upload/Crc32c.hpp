#pragma once
// CRC-32C (Castagnoli, the checksum of iSCSI) of the bytes of a chunk, the
// checksum the upload service checks every chunk against. Two code paths give
// the same values: the SSE4.2 crc32 instruction where the CPU has it, and a
// table otherwise.
#include <cstddef>
#include <cstdint>
#include <span>

namespace pwg::upload {

// The running value of an empty input; pass a previous result to continue a
// checksum over the next bytes of the same input.
inline constexpr std::uint32_t CRC32C_INITIAL = 0;

// The checksum of `bytes` continued from `crc`, on the fastest path available.
std::uint32_t crc32c(std::span<const std::byte> bytes, std::uint32_t crc = CRC32C_INITIAL);

// The two paths, for tests and the benchmark. The hardware path may only be
// called when crc32cHardwareAvailable() answers true.
std::uint32_t crc32cPortable(std::span<const std::byte> bytes, std::uint32_t crc = CRC32C_INITIAL);
std::uint32_t crc32cHardware(std::span<const std::byte> bytes, std::uint32_t crc = CRC32C_INITIAL);
bool crc32cHardwareAvailable();

}  // namespace pwg::upload
