#pragma once
// The cryptographic operations of the account package behind one abstract
// backend, and the backend built on OpenSSL 3 (EVP interfaces only).
//
// Keys and signatures travel as standard base64 text: private keys as DER
// PKCS#8 of a P-384 key, public keys as DER SubjectPublicKeyInfo (120 bytes,
// 160 base64 characters), signatures as DER ECDSA over SHA-256. Symmetric
// keys, nonces and AES-GCM ciphertexts are raw bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bases/Kernel/Errors.hpp"

namespace pwg {

using Bytes = std::vector<std::uint8_t>;
using BytesView = std::span<const std::uint8_t>;

namespace detail {
// Wipes what it hands back, so key material held in a SecureBytes does not
// linger in freed memory.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept;
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};
void wipeMemory(void* p, std::size_t n) noexcept;
template <class T>
void WipingAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
    wipeMemory(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
}
}  // namespace detail

// Derived keys and decrypted plaintexts: wiped when released.
using SecureBytes = std::vector<std::uint8_t, detail::WipingAllocator<std::uint8_t>>;

// The bytes of a text (already UTF-8 in this program) without copying.
inline BytesView asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string asText(BytesView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A cryptographic check or operation failed (OpenSSL's reason in the message).
class CryptoError : public Error {
  public:
    using Error::Error;
};

// An AES-GCM tag that does not match: wrong key, wrong nonce or altered data.
class InvalidTagError : public CryptoError {
  public:
    using CryptoError::CryptoError;
};

// A signature that does not verify where the caller needs it to.
class InvalidSignatureError : public CryptoError {
  public:
    using CryptoError::CryptoError;
};

struct KeyPair {
    std::string privateKey;  // base64 DER PKCS#8
    std::string publicKey;   // base64 DER SubjectPublicKeyInfo
};

struct AesGcmResult {
    Bytes nonce;
    Bytes ciphertext;  // encrypted bytes followed by the 16-byte tag
};

// Malformed base64, keys that do not parse and the like raise ValueError;
// library failures raise CryptoError.
class CryptoBackend {
  public:
    virtual ~CryptoBackend() = default;

    virtual std::string getName() const = 0;
    virtual KeyPair generateKeyPair() const = 0;
    virtual std::string signMessage(std::string_view message,
                                    std::string_view privateKeyB64) const = 0;
    // False for a signature that does not verify; ValueError for input that
    // does not decode.
    virtual bool verifySignature(std::string_view message, std::string_view signatureB64,
                                 std::string_view publicKeyB64) const = 0;
    // AES-256-CBC with a random IV: base64 of IV followed by the ciphertext.
    virtual std::string encryptData(BytesView data, std::string_view keyB64) const = 0;
    virtual std::string decryptData(std::string_view encryptedB64,
                                    std::string_view keyB64) const = 0;
    // True, or an error: InvalidSignatureError when the voucher does not
    // verify, ValueError for an empty (absent) voucher or undecodable input.
    virtual bool verifyVoucher(std::string_view sessionToken, std::string_view serverPublicKey,
                               std::string_view voucher,
                               std::string_view endorsementPublicKey) const = 0;
    // base64(E || N || C): ephemeral P-384 public key (DER SPKI), 12-byte
    // nonce, AES-256-GCM ciphertext with tag, keyed by HKDF over the ECDH
    // x-coordinate.
    virtual std::string encryptWithPublicKey(std::string_view data,
                                             std::string_view publicKeyB64) const = 0;
    // HKDF-SHA256 without salt.
    virtual SecureBytes deriveKey(BytesView keyMaterial, std::size_t length,
                                  BytesView info) const = 0;
    virtual AesGcmResult encryptAESGCM(BytesView key, BytesView plaintext,
                                       std::optional<BytesView> nonce) const = 0;
    // InvalidTagError when the tag does not match; never a partial plaintext.
    virtual SecureBytes decryptAESGCM(BytesView key, BytesView nonce,
                                      BytesView ciphertext) const = 0;
    virtual std::string derivePublicKeyFromPrivate(std::string_view privateKeyB64) const = 0;
};

// The OpenSSL backend. Holds no state: any thread may use it at any time.
class CryptographyBackend : public CryptoBackend {
  public:
    std::string getName() const override;
    KeyPair generateKeyPair() const override;
    std::string signMessage(std::string_view message,
                            std::string_view privateKeyB64) const override;
    bool verifySignature(std::string_view message, std::string_view signatureB64,
                         std::string_view publicKeyB64) const override;
    std::string encryptData(BytesView data, std::string_view keyB64) const override;
    std::string decryptData(std::string_view encryptedB64, std::string_view keyB64) const override;
    bool verifyVoucher(std::string_view sessionToken, std::string_view serverPublicKey,
                       std::string_view voucher,
                       std::string_view endorsementPublicKey) const override;
    std::string encryptWithPublicKey(std::string_view data,
                                     std::string_view publicKeyB64) const override;
    SecureBytes deriveKey(BytesView keyMaterial, std::size_t length, BytesView info) const override;
    AesGcmResult encryptAESGCM(BytesView key, BytesView plaintext,
                               std::optional<BytesView> nonce) const override;
    SecureBytes decryptAESGCM(BytesView key, BytesView nonce, BytesView ciphertext) const override;
    std::string derivePublicKeyFromPrivate(std::string_view privateKeyB64) const override;
};

namespace auth {

// Unkeyed BLAKE2b (RFC 7693) with a digest of `digestSize` bytes (1 to 64).
Bytes blake2b(BytesView data, std::size_t digestSize);
// Lowercase hex of blake2b over the text's UTF-8 bytes: 32 characters for a
// 16-byte digest (device ids, session ids), 128 for 64 bytes (body hashes).
std::string blake2bHex(std::string_view text, std::size_t digestSize);

}  // namespace auth

}  // namespace pwg
