#include "bases/Utils/LinkFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Logger.hpp"
#include "bases/Kernel/Output.hpp"
#include "bases/Utils/JsonWriter.hpp"

namespace pwg {

namespace {

nlohmann::ordered_json textOrNull(const std::optional<std::string>& text) {
    if (text) return *text;
    return nullptr;
}

// "[Errno 21] Is a directory: 'out.json'": the error number, the system's
// text and the path, so the user sees which file and why.
OSError fileError(int error, const std::string& path) {
    return OSError("[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + path +
                   "'");
}

void replaceFile(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw fileError(errno, path);
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            throw fileError(error, path);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw fileError(errno, path);
}

}  // namespace

bool isStandardOutput(const std::string& path) {
    return path == LINK_FILE_STDOUT;
}

void checkLinkFileTarget(const std::string& path) {
    if (isStandardOutput(path)) return;
    // Opened without truncation, so an existing file keeps its content until
    // the writer replaces it; one made here is removed again, so a share that
    // fails before its link exists leaves nothing behind. O_NONBLOCK keeps a
    // FIFO without a reader from holding the check.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK, 0666);
    const bool created = fd >= 0;
    if (!created && errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw fileError(errno, path);
    ::close(fd);
    if (created) ::unlink(path.c_str());
}

std::optional<std::string> linkExpiry(const std::string& link) {
    const auto query = link.find('?');
    if (query == std::string::npos) return std::nullopt;
    const std::string fields = link.substr(query + 1, link.find('#') - query - 1);
    std::size_t start = 0;
    while (start <= fields.size()) {
        const auto end = std::min(fields.find('&', start), fields.size());
        const std::string field = fields.substr(start, end - start);
        if (field.rfind("until=", 0) == 0) {
            // "YYYY_MM_DD-HH_MM": digits everywhere but at the separators.
            static constexpr std::string_view FORM = "dddd_dd_dd-dd_dd";
            const std::string until = field.substr(6);
            if (until.size() != FORM.size()) return std::nullopt;
            for (std::size_t i = 0; i < FORM.size(); ++i) {
                const bool digit = until[i] >= '0' && until[i] <= '9';
                if (FORM[i] == 'd' ? !digit : until[i] != FORM[i]) return std::nullopt;
            }
            return until.substr(0, 4) + "-" + until.substr(5, 2) + "-" + until.substr(8, 2) +
                   " " + until.substr(11, 2) + ":" + until.substr(14, 2);
        }
        start = end + 1;
    }
    return std::nullopt;
}

nlohmann::ordered_json buildLinkFileContent(const LinkFileRequest& args, std::uint64_t fileSize,
                                            const std::string& link, const std::string& tunnelType,
                                            const User& user) {
    nlohmann::ordered_json content;
    content["file"] = args.file;
    content["file_size"] = fileSize;
    if (args.entryCount) content["entry_count"] = *args.entryCount;
    content["upload_mode"] = args.upload && !args.upload->empty() ? "server" : "p2p";
    content["tunnel_type"] = tunnelType;
    content["link"] = link;
    content["user"] = {{"user", textOrNull(user.name)}, {"email", textOrNull(user.email)}};
    if (args.upload && !args.upload->empty()) {
        content["retention"] = *args.upload;
        content["expires"] = textOrNull(linkExpiry(link));
    }
    return content;
}

std::optional<std::function<void()>> getJSONWriter(const LinkFileRequest& args,
                                                   std::uint64_t fileSize, const std::string& link,
                                                   const std::string& tunnelType,
                                                   const std::optional<std::string>& sha256) {
    if (!args.json || args.json->empty()) return std::nullopt;

    auto content = buildLinkFileContent(args, fileSize, link, tunnelType, args.user);
    if (sha256) content["sha256"] = *sha256;
    const std::string path = *args.json;

    if (isStandardOutput(path)) {
        // The only line on standard output (the messages go to standard
        // error), so "pwg report.pdf --json - | jq" reads the record.
        return [text = toJsonText(content) + "\n"] {
            std::lock_guard lock(outputMutex());
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
        };
    }
    return [path, text = toJsonText(content, JsonLayout::INDENTED)] {
        try {
            replaceFile(path, text);
        } catch (const OSError& e) {
            flushPrint(std::string("Failed to write JSON file: ") + e.what());
            sendException(getLogger("Utils"), e);
            return;
        }
        flushPrint("Sharing information saved to " + path);
    };
}

}  // namespace pwg
