#pragma once
// A file sealed whole into the stream of EncryptedStream.hpp, for a share
// whose bytes leave this machine in one pass (an upload): the ciphertext is
// written to `target`, and only it is sent.
#include <cstdint>
#include <filesystem>
#include <string>

#include "bases/Content/ShareKey.hpp"

namespace pwg {

struct SealedFileInfo {
    std::string name;  // sealed in record 0, with the type and size
    std::string type;
};

// Writes the sealed stream of `source` to `target` (created, or truncated,
// readable by the owner only) and answers its length. OSError when either
// file fails; Error when the source changes length while it is read.
std::uint64_t sealFile(const std::filesystem::path& source, const std::filesystem::path& target,
                       const ShareKey& key, const SealedFileInfo& info);

}  // namespace pwg
