#pragma once
// How a push upload cuts and sends a file: chunk size from the file size or
// the service's wish, concurrency from the memory the chunks may take, and
// the time the whole run may last.
#include <cstdint>
#include <optional>

namespace pwg::upload {

inline constexpr std::uint64_t MIB = 1024ull * 1024;
inline constexpr std::uint64_t GIB = 1024ull * MIB;

inline constexpr int DEFAULT_QUEUE_SIZE = 3;
inline constexpr int DEFAULT_MAX_CURRENT_UPLOAD_CHUNKS = 8;
inline constexpr double MEMORY_USAGE_RATIO = 0.5;
inline constexpr int MIN_CONCURRENCY = 2;
inline constexpr int FALLBACK_CONCURRENCY = 4;
inline constexpr std::uint64_t MIN_CHUNK_SIZE = MIB;
inline constexpr std::uint64_t MAX_CHUNK_SIZE = 256 * MIB;

// Clamped to MIN_CHUNK_SIZE ... MAX_CHUNK_SIZE.
std::uint64_t clampChunkSize(std::uint64_t chunkSize);

// The chunk size for a file of `fileSize` bytes: grows with the size so that
// a file of up to 512 GiB has at most 4,096 chunks; a non-empty file smaller
// than that size is one chunk of its own size.
std::uint64_t calculateOptimalChunkSize(std::uint64_t fileSize);

// The service's `chunkSize` when present and non-zero (clamped), otherwise
// the size computed from the file size.
std::uint64_t chooseChunkSize(std::optional<std::uint64_t> requested, std::uint64_t fileSize);

// ceil(fileSize / chunkSize), and 1 for an empty file.
std::uint64_t countChunks(std::uint64_t fileSize, std::uint64_t chunkSize);

// Concurrent chunk senders, 2 ... 8, so that the chunks in flight fit into
// half of `availableBytes`; FALLBACK_CONCURRENCY when the memory is unknown.
int adjustConcurrencyForMemory(std::uint64_t chunkSize, std::optional<std::uint64_t> availableBytes);

// Memory that processes can get without swapping ("MemAvailable"), or nothing.
std::optional<std::uint64_t> availableMemory();

// Seconds the whole run may last: max(300, size in MiB x 30) + 300.
double uploadTimeLimit(std::uint64_t fileSize);

}  // namespace pwg::upload
