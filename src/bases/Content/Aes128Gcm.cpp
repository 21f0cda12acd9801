/*
 * Implements the aes128gcm coding: encoding and parsing the stream header, deriving the keys, and
 * sealing and opening single records. The constructor runs HKDF-SHA-256 twice over the input key
 * and salt, giving the content key and the nonce base; after that the object never changes. Each
 * seal or open call builds its own cipher context, keyed with the content key and a nonce mixed
 * from the record's sequence number, so no per-record state is shared between calls. Failures
 * inside the library become RuntimeError, bytes that fail a check become IntegrityError, and a
 * caller's wrong lengths become ValueError. The destructor wipes both derived values.
 */
#include "bases/Content/Aes128Gcm.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <memory>

namespace pwg {

namespace {

// The HKDF "info" strings of the coding, each with its terminating zero byte.
constexpr char CONTENT_KEY_INFO[] = "Content-Encoding: aes128gcm";
constexpr char NONCE_INFO[] = "Content-Encoding: nonce";

// The byte written right after a record's content; open finds it again as the last non-zero byte
// of the plaintext.
constexpr std::uint8_t DELIMITER = 1;
constexpr std::uint8_t LAST_DELIMITER = 2;

// Deleters that let unique_ptr free each library object on every path, including when check throws
// partway through.
struct KdfFree {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
struct CipherFree {
    void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The library's reason for the last failure, for a fault that is the
// program's (never the data's: those are IntegrityError).
[[noreturn]] void raiseLibraryError(const char* step) {
    // ERR_get_error removes the oldest queued error; ERR_clear_error drops any others so they are
    // not reported with a later, unrelated failure.
    const unsigned long code = ERR_get_error();
    char text[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    throw RuntimeError(std::string("aes128gcm: ") + step + " failed: " + text);
}

// The EVP calls used here return 1 on success, so any other value, zero or negative, counts as a
// failure.
void check(int result, const char* step) {
    if (result != 1) raiseLibraryError(step);
}

// Fetched once: fetching per record would cost a lookup in the library's
// tables every 64 KiB.
const EVP_CIPHER* aes128Gcm() {
    // A function-local static is initialised once even with several threads. If the fetch fails,
    // the pointer stays null and every later call raises again.
    static const std::unique_ptr<EVP_CIPHER, CipherFree> cipher(
        EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr));
    if (!cipher) raiseLibraryError("fetching AES-128-GCM");
    return cipher.get();
}

template <std::size_t N>
std::array<std::uint8_t, N> hkdfSha256(std::span<const std::uint8_t> inputKey,
                                       std::span<const std::uint8_t> salt, const char* info,
                                       std::size_t infoLength) {
    // HKDF is fetched on each derivation, which happens twice per constructor and never per
    // record.
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) raiseLibraryError("fetching HKDF");
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) raiseLibraryError("creating HKDF");
    // A writable array, because the parameter constructor takes char*; the size 0 passed with it
    // lets the library measure the zero-terminated string.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(inputKey.data()), inputKey.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                          const_cast<std::uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info), infoLength),
        OSSL_PARAM_construct_end(),
    };
    // N sets how many bytes HKDF produces: KEY_LENGTH for the content key, NONCE_LENGTH for the
    // nonce.
    std::array<std::uint8_t, N> out{};
    check(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params), "HKDF");
    return out;
}

CipherCtx newCipherCtx() {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) raiseLibraryError("creating AES-128-GCM");
    return ctx;
}

// The EVP update calls take int lengths.
int asInt(std::size_t length) {
    // Records are bounded far below this by the header's record size.
    if (length > static_cast<std::size_t>(INT32_MAX))
        throw ValueError("aes128gcm: record too long");
    return static_cast<int>(length);
}

}  // namespace

std::string Aes128GcmHeader::encode() const {
    // The key id's length must fit in the header's single length byte.
    if (keyId.size() > 255) throw ValueError("aes128gcm: a key id holds at most 255 bytes");
    if (recordSize < Aes128Gcm::MIN_RECORD_SIZE)
        throw ValueError("aes128gcm: record size below " +
                         std::to_string(Aes128Gcm::MIN_RECORD_SIZE));
    // Salt, then the record size as four big-endian bytes, then the id length and the id. For
    // example, a record size of 65553 is written as 00 01 00 11.
    std::string bytes(salt.begin(), salt.end());
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<char>((recordSize >> shift) & 0xff));
    bytes.push_back(static_cast<char>(keyId.size()));
    bytes += keyId;
    return bytes;
}

std::optional<Aes128GcmHeader> Aes128GcmHeader::parse(std::span<const std::uint8_t> bytes,
                                                      std::uint32_t maxRecordSize) {
    // The record size is checked as soon as the fixed part has arrived, so an unusable size is
    // refused without waiting for the key id.
    if (bytes.size() < FIXED_LENGTH) return std::nullopt;
    Aes128GcmHeader header;
    std::copy_n(bytes.begin(), SALT_LENGTH, header.salt.begin());
    for (std::size_t i = 0; i < 4; ++i)
        header.recordSize = (header.recordSize << 8) | bytes[SALT_LENGTH + i];
    if (header.recordSize < Aes128Gcm::MIN_RECORD_SIZE || header.recordSize > maxRecordSize)
        throw IntegrityError("The encrypted stream's record size (" +
                             std::to_string(header.recordSize) + " bytes) is not usable");
    // The id's length is the last byte of the fixed part.
    const std::size_t idLength = bytes[FIXED_LENGTH - 1];
    if (bytes.size() < FIXED_LENGTH + idLength) return std::nullopt;
    header.keyId.assign(reinterpret_cast<const char*>(bytes.data()) + FIXED_LENGTH, idLength);
    return header;
}

Aes128Gcm::Aes128Gcm(std::span<const std::uint8_t> inputKey,
                     std::span<const std::uint8_t, Aes128GcmHeader::SALT_LENGTH> salt) {
    if (inputKey.empty()) throw ValueError("aes128gcm: the key is empty");
    contentKey_ = hkdfSha256<KEY_LENGTH>(inputKey, salt, CONTENT_KEY_INFO, sizeof CONTENT_KEY_INFO);
    nonceBase_ = hkdfSha256<NONCE_LENGTH>(inputKey, salt, NONCE_INFO, sizeof NONCE_INFO);
}

Aes128Gcm::~Aes128Gcm() {
    // OPENSSL_cleanse zeroes the memory in a way the compiler cannot drop as a dead store.
    OPENSSL_cleanse(contentKey_.data(), contentKey_.size());
    OPENSSL_cleanse(nonceBase_.data(), nonceBase_.size());
}

std::array<std::uint8_t, Aes128Gcm::NONCE_LENGTH> Aes128Gcm::nonceFor(
    std::uint64_t sequence) const {
    // The nonce is the derived one XOR the sequence number as a 96-bit
    // big-endian integer, whose upper 32 bits are always zero here.
    std::array<std::uint8_t, NONCE_LENGTH> nonce = nonceBase_;
    // For example, sequence 1 flips only the lowest bit of nonce byte 11, and sequence 0x0102 XORs
    // 0x02 into byte 11 and 0x01 into byte 10.
    for (std::size_t i = 0; i < 8; ++i)
        nonce[NONCE_LENGTH - 1 - i] ^= static_cast<std::uint8_t>(sequence >> (8 * i));
    return nonce;
}

void Aes128Gcm::seal(std::uint64_t sequence, std::span<const std::uint8_t> content, bool last,
                     std::size_t padding, std::span<std::uint8_t> out) const {
    // This exact length leaves room for the tag right after the plaintext.
    if (out.size() != sealedLength(content.size(), padding))
        throw ValueError("aes128gcm: the record buffer has the wrong length");
    // With 3 content bytes and 2 of padding, plainLength is 6 and the tag takes out[6, 22).
    const std::size_t plainLength = content.size() + 1 + padding;
    // The content, its delimiter and padding are put together in `out` and
    // encrypted there in place.
    std::copy(content.begin(), content.end(), out.begin());
    out[content.size()] = last ? LAST_DELIMITER : DELIMITER;
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(content.size()) + 1, padding, 0);

    const auto nonce = nonceFor(sequence);
    // A fresh context per record keeps the object itself unchanged, which is what allows
    // concurrent calls.
    CipherCtx ctx = newCipherCtx();
    check(EVP_EncryptInit_ex2(ctx.get(), aes128Gcm(), contentKey_.data(), nonce.data(), nullptr),
          "starting a record");
    int written = 0;
    check(EVP_EncryptUpdate(ctx.get(), out.data(), &written, out.data(), asInt(plainLength)),
          "sealing a record");
    int tail = 0;
    // GCM produces no bytes when it finalises, so the tag is placed at plainLength.
    check(EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &tail), "sealing a record");
    // The tag is only available once the encryption has been finalised.
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_LENGTH),
                              out.data() + plainLength),
          "sealing a record");
}

Aes128Gcm::Opened Aes128Gcm::open(std::uint64_t sequence, std::span<const std::uint8_t> record,
                                  std::span<std::uint8_t> out) const {
    // Anything shorter than a tag plus a delimiter cannot be a record.
    if (record.size() < RECORD_OVERHEAD)
        throw IntegrityError("Encrypted record " + std::to_string(sequence) + " is too short");
    // For example, a full record of 65553 bytes has 65537 bytes of plaintext.
    const std::size_t plainLength = record.size() - TAG_LENGTH;
    if (out.size() < plainLength) throw ValueError("aes128gcm: the output buffer is too small");
    std::array<std::uint8_t, TAG_LENGTH> tag{};
    // The copy gives the tag call a writable buffer, which its signature asks for, without casting
    // the record's const away.
    std::copy_n(record.begin() + static_cast<std::ptrdiff_t>(plainLength), TAG_LENGTH, tag.begin());

    const auto nonce = nonceFor(sequence);
    CipherCtx ctx = newCipherCtx();
    check(EVP_DecryptInit_ex2(ctx.get(), aes128Gcm(), contentKey_.data(), nonce.data(), nullptr),
          "starting a record");
    int written = 0;
    check(EVP_DecryptUpdate(ctx.get(), out.data(), &written, record.data(), asInt(plainLength)),
          "opening a record");
    // The expected tag must be set before DecryptFinal, because that call is where it is checked.
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_LENGTH),
                              tag.data()),
          "opening a record");
    int tail = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1) {
        // Dropping the queued error keeps it out of a later raiseLibraryError report.
        ERR_clear_error();
        // Nothing of a record that fails its check may be used.
        OPENSSL_cleanse(out.data(), plainLength);
        throw IntegrityError("Encrypted record " + std::to_string(sequence) +
                             " failed its integrity check");
    }

    // The delimiter is the last non-zero byte; only zeros may follow it.
    std::size_t end = plainLength;
    while (end > 0 && out[end - 1] == 0) --end;
    // For example, the plaintext 61 62 01 00 00 ends with end at 3 and gives contentLength 2 and
    // last false. A plaintext that is all zeros leaves end at 0 and is refused.
    if (end == 0 || (out[end - 1] != DELIMITER && out[end - 1] != LAST_DELIMITER))
        throw IntegrityError("Encrypted record " + std::to_string(sequence) +
                             " has no valid delimiter");
    return Opened{.contentLength = end - 1, .last = out[end - 1] == LAST_DELIMITER};
}

}  // namespace pwg
