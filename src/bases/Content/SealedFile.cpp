/*
 * Encrypts a file into a sealed stream on disk in one sequential pass. The source is opened once
 * and read with pread through the stream's readContent callback. That same callback feeds a
 * SHA-256 digest while reads arrive in order, and waitSha256 finishes the digest for the stream.
 * The ciphertext is then written block by block up to the stream's length. Finally the source's
 * size and modification time are compared with those taken before reading, so a file changed
 * meanwhile ends in UserError.
 */
#include "bases/Content/SealedFile.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "bases/Content/EncryptedStream.hpp"
#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Hex.hpp"

namespace pwg {

namespace {

constexpr std::size_t WRITE_BLOCK = 1024 * 1024;

// errno is saved first because building the message could overwrite it before strerror reads it.
[[noreturn]] void raiseErrno(const std::string& what) {
    const int error = errno;
    throw OSError(what + ": " + std::strerror(error));
}

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::uint64_t sealFile(const std::filesystem::path& source, const std::filesystem::path& target,
                       const ShareKey& key, const SealedFileInfo& info) {
    // Opened before the stream is built because the callbacks read through this descriptor. It is
    // closed when the function returns, whether it returns normally or by an exception.
    Descriptor in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) raiseErrno("Cannot read " + source.string());
    struct stat status {};
    if (::fstat(in.fd, &status) != 0) raiseErrno("Cannot read " + source.string());
    // Taken once here. It becomes the stream's announced content size and the bound that every
    // read is cut to.
    const auto size = static_cast<std::uint64_t>(status.st_size);

    // The stream is read in order, so the digest the last record carries is
    // computed on the way.
    std::unique_ptr<EVP_MD_CTX, DigestFree> digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
        throw RuntimeError("SHA-256 is not available");
    std::uint64_t hashed = 0;
    std::string sha256;

    EncryptedStream stream(EncryptedStream::Options{
        .key = key,
        .info = {{"name", info.name}, {"type", info.type}, {"size", size}},
        .contentSize = size,
        .readContent = [&](std::uint64_t offset, std::span<char> buffer) -> std::size_t {
            // Cut to what is left of the file: with a size of 10 and an offset of 8, a 4096-byte
            // buffer asks for only 2 bytes.
            const std::size_t wanted =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
            std::size_t got = 0;
            // pread may return fewer bytes than asked, so this loops. EINTR retries, and a 0
            // return before `wanted` means the file has shrunk since the fstat.
            while (got < wanted) {
                const ssize_t n = ::pread(in.fd, buffer.data() + got, wanted - got,
                                          static_cast<off_t>(offset + got));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) raiseErrno("Cannot read " + source.string());
                if (n == 0)
                    throw UserError(source.string() + " became shorter while it was sealed");
                got += static_cast<std::size_t>(n);
            }
            // Only a read that starts exactly where the digest stopped is hashed, so re-reading
            // earlier bytes never hashes them twice. A read that skips ahead is not hashed, and
            // waitSha256 later finds that hashed differs from size.
            if (offset == hashed) {
                EVP_DigestUpdate(digest.get(), buffer.data(), got);
                hashed += got;
            }
            return got;
        },
        .sha256 = [&]() -> std::optional<std::string> {
            // An empty string means the digest has not been finished yet.
            if (sha256.empty()) return std::nullopt;
            return sha256;
        },
        .waitSha256 = [&]() -> std::string {
            // The digest is finalized at most once and cached as hex; later calls return the
            // cached string.
            if (sha256.empty()) {
                if (hashed != size) throw Error("The content was not read in order");
                std::uint8_t bytes[EVP_MAX_MD_SIZE];
                unsigned int length = 0;
                EVP_DigestFinal_ex(digest.get(), bytes, &length);
                sha256 = toHex(std::span<const std::uint8_t>(bytes, length));
            }
            return sha256;
        },
    });

    // The 0600 mode applies only when the file is created; O_TRUNC empties an existing target.
    Descriptor out{::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (out.fd < 0) raiseErrno("Cannot write " + target.string());
    std::vector<char> block(WRITE_BLOCK);
    const std::uint64_t length = stream.length();
    for (std::uint64_t offset = 0; offset < length;) {
        const std::size_t n = stream.read(offset, block);
        // A read answering 0 before the length would loop forever, so it is treated as an error.
        if (n == 0) throw Error("The sealed stream ended before its length");
        // write may be partial. The inner loop retries on EINTR and treats 0 or any other error as
        // a failure.
        for (std::size_t written = 0; written < n;) {
            const ssize_t w = ::write(out.fd, block.data() + written, n - written);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) raiseErrno("Cannot write " + target.string());
            written += static_cast<std::size_t>(w);
        }
        offset += n;
    }
    // After all the ciphertext is written, the source's size and nanosecond mtime must match the
    // first fstat; otherwise the sealed bytes could mix two versions of the file.
    struct stat after {};
    if (::fstat(in.fd, &after) != 0 || static_cast<std::uint64_t>(after.st_size) != size ||
        after.st_mtim.tv_sec != status.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != status.st_mtim.tv_nsec)
        throw UserError(source.string() + " changed while it was sealed: share it again");
    // Closed explicitly so that a failing close is reported. std::exchange sets fd to -1 so the
    // destructor does not close it again.
    if (::close(std::exchange(out.fd, -1)) != 0) raiseErrno("Cannot write " + target.string());
    return length;
}

}  // namespace pwg
