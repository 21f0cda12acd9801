// Writes the archive of the shared paths to standard output, as a download
// gets it, for the tests in which outside readers judge it.
//
//   pwg-archive-tool [--from N] [--step N] [--sendfile] [--sparse] [--info] PATH...
//
// --from starts at byte N; --step reads N bytes at a time; --sendfile sends
// the files' bytes with sendfile, as the download server does; --sparse
// leaves holes for blocks of zeros in an output file (for archives of sparse
// trees, which would otherwise be written out whole); --info writes the
// archive's info and what it left out to standard error first.
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "bases/Content/FolderArchive.hpp"
#include "bases/Kernel/Errors.hpp"

namespace {

bool sparse = false;

void writeAll(const char* data, std::size_t size) {
    if (sparse && std::all_of(data, data + size, [](char c) { return c == 0; })) {
        if (::lseek(STDOUT_FILENO, static_cast<off_t>(size), SEEK_CUR) < 0)
            throw pwg::OSError(std::string("lseek: ") + std::strerror(errno));
        return;
    }
    while (size > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw pwg::OSError(std::string("write: ") + std::strerror(errno));
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t from = 0;
    std::size_t step = 1 << 20;
    bool useSendfile = false;
    bool info = false;
    std::vector<std::filesystem::path> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--from" && i + 1 < argc)
            from = std::strtoull(argv[++i], nullptr, 10);
        else if (argument == "--step" && i + 1 < argc)
            step = std::strtoull(argv[++i], nullptr, 10);
        else if (argument == "--sendfile")
            useSendfile = true;
        else if (argument == "--sparse")
            sparse = true;
        else if (argument == "--info")
            info = true;
        else
            paths.emplace_back(argument);
    }
    if (paths.empty() || step == 0) {
        std::cerr
            << "usage: pwg-archive-tool [--from N] [--step N] [--sendfile] [--sparse] [--info] "
               "PATH...\n";
        return 2;
    }
    try {
        const auto archive = pwg::FolderArchive::open(paths);
        if (info) {
            std::cerr << archive->info().dump() << "\n";
            for (const auto& line : archive->skipped()) std::cerr << line << "\n";
        }
        std::string buffer(step, '\0');
        std::uint64_t offset = from;
        while (offset < archive->size()) {
            if (useSendfile) {
                if (const auto slice = archive->fileSlice(offset, step)) {
                    auto at = static_cast<off_t>(slice->offset);
                    std::uint64_t left = slice->count;
                    while (left > 0) {
                        const ssize_t sent = ::sendfile(STDOUT_FILENO, slice->fd, &at, left);
                        if (sent <= 0)
                            throw pwg::OSError(std::string("sendfile: ") + std::strerror(errno));
                        left -= static_cast<std::uint64_t>(sent);
                    }
                    offset += slice->count;
                    continue;
                }
            }
            const auto got = archive->read(offset, buffer);
            writeAll(buffer.data(), got);
            offset += got;
        }
        // Holes at the end make no size of their own.
        if (sparse && ::ftruncate(STDOUT_FILENO, static_cast<off_t>(archive->size() - from)) != 0)
            throw pwg::OSError(std::string("ftruncate: ") + std::strerror(errno));
        if (auto why = archive->changed()) {
            std::cerr << *why << "\n";
            return 1;
        }
    } catch (const pwg::Error& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
