#pragma once
// The link file written for `--json`: what was shared, how, and the link.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bases/Settings/User.hpp"

namespace pwg {

// The parts of the parsed command line the link file needs.
struct LinkFileRequest {
    std::optional<std::string> json;    // where to write the file; none or empty: no file
    std::string file;                   // the file as the user named it
    std::optional<std::string> upload;  // the retention choice of an upload share
    User user;                          // who shares it
    // Files and folders in the shared archive; none when one file is shared.
    std::optional<std::uint64_t> entryCount = std::nullopt;
};

// The expiry an upload's link carries in its query parameter `until`
// ("2025_01_31-18_30") as "2025-01-31 18:30"; nothing without a readable one.
std::optional<std::string> linkExpiry(const std::string& link);

// The file's content: file, file_size, upload_mode ("server" for an upload,
// "p2p" otherwise), tunnel_type, link, and user {user, email} (null when
// unknown), in that order; an upload adds its retention and its expiry (null
// when the link carries none).
nlohmann::ordered_json buildLinkFileContent(const LinkFileRequest& args, std::uint64_t fileSize,
                                            const std::string& link, const std::string& tunnelType,
                                            const User& user);

// The --json path that means standard output.
inline constexpr const char* LINK_FILE_STDOUT = "-";
bool isStandardOutput(const std::string& path);

// Makes sure the link file can be written at `path` before anything of the
// share starts: throws OSError "[Errno N] {reason}: '{path}'" when it cannot
// (a missing folder, a folder at the path, no permission). Leaves an existing
// file as it is and creates none.
void checkLinkFileTarget(const std::string& path);

// A writer for the link file when `args.json` names one, otherwise nothing.
// For "-" the writer prints the record as one line on standard output instead.
// The content is fixed now, with the current user of the feature manager.
// The writer replaces the file and prints "Sharing information saved to
// {path}"; when it cannot, it prints "Failed to write JSON file: {error}"
// and the general error report, and returns (the share goes on).
// A known `sha256` of the file is added as the last member, "sha256".
std::optional<std::function<void()>> getJSONWriter(
    const LinkFileRequest& args, std::uint64_t fileSize, const std::string& link,
    const std::string& tunnelType = "default",
    const std::optional<std::string>& sha256 = std::nullopt);

}  // namespace pwg
