#include "bases/Utils/FileDigest.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Logger.hpp"
#include "bases/Kernel/Hex.hpp"

namespace pwg {

namespace {

// Large enough that system calls cost nothing next to hashing, small enough
// to stay in the CPU's caches.
constexpr std::size_t BLOCK_SIZE = 1 << 20;

OSError readError(int error, const std::string& path) {
    return OSError("[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + path +
                   "'");
}

}  // namespace

std::optional<std::string> sha256OfFile(const std::string& path,
                                        const std::atomic<bool>* cancelled) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw readError(errno, path);
    struct CloseFd {
        int fd;
        ~CloseFd() { ::close(fd); }
    } closeFd{fd};
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw RuntimeError("SHA-256 unavailable");
    std::vector<unsigned char> block(BLOCK_SIZE);
    for (;;) {
        if (cancelled && cancelled->load(std::memory_order_relaxed)) return std::nullopt;
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            throw readError(errno, path);
        }
        if (got == 0) break;
        EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(got));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return toHex(std::span<const std::uint8_t>(digest, length));
}

std::optional<std::string> sha256OfSource(const DigestSource& source,
                                          const std::atomic<bool>* cancelled) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw RuntimeError("SHA-256 unavailable");
    std::vector<char> block(BLOCK_SIZE);
    for (std::uint64_t offset = 0;;) {
        if (cancelled && cancelled->load(std::memory_order_relaxed)) return std::nullopt;
        const std::size_t got = source(offset, block);
        if (got == 0) break;
        EVP_DigestUpdate(context.get(), block.data(), got);
        offset += got;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return toHex(std::span<const std::uint8_t>(digest, length));
}

FileDigest::FileDigest(std::string path, Callback onDone) {
    start([path = std::move(path)](
              const std::atomic<bool>* cancelled) { return sha256OfFile(path, cancelled); },
          std::move(onDone));
}

FileDigest::FileDigest(DigestSource source, Callback onDone) {
    start([source = std::move(source)](
              const std::atomic<bool>* cancelled) { return sha256OfSource(source, cancelled); },
          std::move(onDone));
}

void FileDigest::start(Compute compute, Callback onDone) {
    thread_ = std::thread([this, compute = std::move(compute), onDone = std::move(onDone)] {
        Result result;
        const auto started = std::chrono::steady_clock::now();
        try {
            auto digest = compute(&cancelled_);
            if (!digest) return;
            result.sha256 = *digest;
        } catch (const std::exception& e) {
            result.error = e.what();
            getLogger("Utils").info(std::string("SHA-256 of the shared file failed: ") + e.what());
        }
        result.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!result.sha256.empty()) {
            std::lock_guard lock(mutex_);
            sha256_ = result.sha256;
        }
        if (onDone && !cancelled_) onDone(result);
    });
}

FileDigest::~FileDigest() {
    cancelled_ = true;
    if (thread_.joinable()) thread_.join();
}

std::optional<std::string> FileDigest::sha256() const {
    std::lock_guard lock(mutex_);
    return sha256_;
}

}  // namespace pwg
