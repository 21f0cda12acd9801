/*
 * Works out the figures a chunked upload runs with: a chunk size taken from a requested value or
 * from a file-size table, the number of chunks, how many chunks may be sent at once given the
 * memory read from /proc/meminfo, and a time limit for the whole run. chooseChunkSize gives the
 * size that countChunks and adjustConcurrencyForMemory then take. The functions keep no state, so
 * they can be called in any order.
 */
#include "addons/Upload/UploadPlan.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace pwg::upload {

std::uint64_t clampChunkSize(std::uint64_t chunkSize) {
    return std::clamp(chunkSize, MIN_CHUNK_SIZE, MAX_CHUNK_SIZE);
}

std::uint64_t calculateOptimalChunkSize(std::uint64_t fileSize) {
    // Upper bound of the file size (inclusive) -> chunk size.
    static constexpr std::array<std::pair<std::uint64_t, std::uint64_t>, 7> STEPS = {{
        {100 * MIB, 4 * MIB},
        {500 * MIB, 4 * MIB},
        {2 * GIB, 8 * MIB},
        {8 * GIB, 16 * MIB},
        {32 * GIB, 32 * MIB},
        {128 * GIB, 64 * MIB},
        {512 * GIB, 128 * MIB},
    }};
    // Files larger than the last bound (512 GiB) find no step and keep this maximum, e.g. 1 TiB
    // gets 256 MiB chunks.
    std::uint64_t chunkSize = MAX_CHUNK_SIZE;
    for (const auto& [bound, size] : STEPS) {
        if (fileSize <= bound) {
            chunkSize = size;
            break;
        }
    }
    // The clamp only matters if a table entry falls outside the limits, since every step lies
    // between 1 MiB and 256 MiB.
    chunkSize = clampChunkSize(chunkSize);
    // A small file becomes a single chunk of its own size: a 3 MiB file gets 4 MiB from the table
    // and ends at 3 MiB. An empty file keeps 4 MiB.
    if (fileSize > 0 && fileSize < chunkSize) chunkSize = fileSize;
    return chunkSize;
}

std::uint64_t chooseChunkSize(std::optional<std::uint64_t> requested, std::uint64_t fileSize) {
    // A requested zero counts as no request. A request of 300 MiB comes back as 256 MiB, and one
    // of 1 KiB as 1 MiB.
    if (requested && *requested != 0) return clampChunkSize(*requested);
    return calculateOptimalChunkSize(fileSize);
}

std::uint64_t countChunks(std::uint64_t fileSize, std::uint64_t chunkSize) {
    // This guard avoids a division by zero, and an empty file is still sent as one chunk.
    if (fileSize == 0 || chunkSize == 0) return 1;
    // Integer ceiling: 10 MiB in 4 MiB chunks gives (10 + 3) / 4 = 3 chunks.
    return (fileSize + chunkSize - 1) / chunkSize;
}

int adjustConcurrencyForMemory(std::uint64_t chunkSize,
                               std::optional<std::uint64_t> availableBytes) {
    if (!availableBytes) return FALLBACK_CONCURRENCY;
    const double safe = static_cast<double>(*availableBytes) / static_cast<double>(GIB) *
                        MEMORY_USAGE_RATIO;
    const double perChunk = static_cast<double>(chunkSize) / static_cast<double>(GIB);
    // Example: with 8 GiB available, safe is 4 GiB. A 16 MiB chunk is 1/64 GiB, which gives 256,
    // clamped to 8. With 1 GiB available and 256 MiB chunks, 0.5 / 0.25 gives 2.
    const double candidate = perChunk == 0 ? DEFAULT_MAX_CURRENT_UPLOAD_CHUNKS
                                           : std::floor(safe / perChunk);
    return static_cast<int>(std::clamp(candidate, static_cast<double>(MIN_CONCURRENCY),
                                       static_cast<double>(DEFAULT_MAX_CURRENT_UPLOAD_CHUNKS)));
}

std::optional<std::uint64_t> availableMemory() {
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line)) {
        // rfind at position 0 only matches a prefix. The 13 characters after it are skipped, and
        // the value in the file is in kB, hence the multiplication by 1024.
        if (line.rfind("MemAvailable:", 0) != 0) continue;
        std::istringstream fields(line.substr(13));
        std::uint64_t kib = 0;
        if (fields >> kib) return kib * 1024;
        return std::nullopt;
    }
    return std::nullopt;
}

double uploadTimeLimit(std::uint64_t fileSize) {
    const double sizeMiB = static_cast<double>(fileSize) / static_cast<double>(MIB);
    // Example: 100 MiB gives max(300, 3000) + 300 = 3300 s. 5 MiB gives max(300, 150) + 300 = 600
    // s.
    return std::max(300.0, sizeMiB * 30) + 5 * 60;
}

}  // namespace pwg::upload
