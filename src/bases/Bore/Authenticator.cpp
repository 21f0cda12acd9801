#include "bases/Bore/Authenticator.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <cctype>

#include "bases/Kernel/Errors.hpp"

namespace pwg {

namespace {

[[noreturn]] void cryptoFailure(const char* step) {
    throw RuntimeError(std::string("HMAC-SHA256 unavailable: ") + step);
}

struct MacDeleter {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
    void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
    return -1;
}

}  // namespace

struct Authenticator::State {
    std::unique_ptr<EVP_MAC_CTX, MacDeleter> keyed;
};

Authenticator::Authenticator(std::string_view secret) : state_(std::make_unique<State>()) {
    unsigned char key[SHA256_DIGEST_LENGTH];
    if (!EVP_Digest(secret.data(), secret.size(), key, nullptr, EVP_sha256(), nullptr))
        cryptoFailure("digest");
    std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) cryptoFailure("fetch");
    state_->keyed.reset(EVP_MAC_CTX_new(mac.get()));
    if (!state_->keyed) cryptoFailure("context");
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_END};
    if (!EVP_MAC_init(state_->keyed.get(), key, sizeof key, params)) cryptoFailure("key");
    OPENSSL_cleanse(key, sizeof key);
}

Authenticator::~Authenticator() = default;

std::string Authenticator::answer(const Uuid& challenge) const {
    std::unique_ptr<EVP_MAC_CTX, MacDeleter> copy(EVP_MAC_CTX_dup(state_->keyed.get()));
    if (!copy) cryptoFailure("copy");
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    if (!EVP_MAC_update(copy.get(), challenge.data(), challenge.size()) ||
        !EVP_MAC_final(copy.get(), out, &length, sizeof out))
        cryptoFailure("answer");
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        hex.push_back(digits[out[i] >> 4]);
        hex.push_back(digits[out[i] & 0x0F]);
    }
    return hex;
}

Authenticator::Uuid Authenticator::parseUuid(std::string_view text) {
    std::string hex(text);
    for (const std::string_view prefix : {"urn:", "uuid:"}) {
        if (hex.rfind(prefix, 0) == 0) hex.erase(0, prefix.size());
    }
    if (!hex.empty() && hex.front() == '{') hex.erase(0, 1);
    if (!hex.empty() && hex.back() == '}') hex.pop_back();
    std::erase(hex, '-');
    Uuid uuid{};
    bool valid = hex.size() == 32;
    for (std::size_t i = 0; valid && i < uuid.size(); ++i) {
        const int high = hexValue(hex[2 * i]);
        const int low = hexValue(hex[2 * i + 1]);
        valid = high >= 0 && low >= 0;
        uuid[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    if (!valid) throw ValueError("badly formed hexadecimal UUID string");
    return uuid;
}

}  // namespace pwg
