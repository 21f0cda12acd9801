#pragma once
// The front of the account package's cryptography: picks a backend when it is
// built and passes every operation to it unchanged. Other parts hold a
// CryptoInterface, never a backend.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addons/auth/Cryptography.hpp"

namespace pwg {

// How a backend class is registered for lookup by name.
using CryptoBackendFactory = std::function<std::shared_ptr<CryptoBackend>()>;

// Module under which the backend classes are registered.
inline constexpr const char* CRYPTO_BACKEND_MODULE = "addons.auth.Cryptography";

// Registers the backend factories (idempotent; CryptoInterface calls it first).
void registerCryptoBackends();

class CryptoInterface {
  public:
    // Qualified names of the backends, in the order they are tried.
    static const std::vector<std::string>& defaultCandidates();

    // Uses the first candidate that can be created; RuntimeError
    // "No crypto backend available" when none can.
    CryptoInterface();
    explicit CryptoInterface(const std::vector<std::string>& candidates);

    const std::shared_ptr<CryptoBackend>& backend() const { return backend_; }
    std::string getBackendName() const { return backend_->getName(); }

    KeyPair generateKeyPair() const { return backend_->generateKeyPair(); }
    std::string signMessage(std::string_view message, std::string_view privateKeyB64) const {
        return backend_->signMessage(message, privateKeyB64);
    }
    bool verifySignature(std::string_view message, std::string_view signatureB64,
                         std::string_view publicKeyB64) const {
        return backend_->verifySignature(message, signatureB64, publicKeyB64);
    }
    std::string encryptData(BytesView data, std::string_view keyB64) const {
        return backend_->encryptData(data, keyB64);
    }
    std::string encryptData(std::string_view text, std::string_view keyB64) const {
        return backend_->encryptData(asBytes(text), keyB64);
    }
    std::string decryptData(std::string_view encryptedB64, std::string_view keyB64) const {
        return backend_->decryptData(encryptedB64, keyB64);
    }
    bool verifyVoucher(std::string_view sessionToken, std::string_view serverPublicKey,
                       std::string_view voucher, std::string_view endorsementPublicKey) const {
        return backend_->verifyVoucher(sessionToken, serverPublicKey, voucher,
                                       endorsementPublicKey);
    }
    std::string encryptWithPublicKey(std::string_view data, std::string_view publicKeyB64) const {
        return backend_->encryptWithPublicKey(data, publicKeyB64);
    }
    SecureBytes deriveKey(BytesView keyMaterial, std::size_t length = 32,
                          BytesView info = {}) const {
        return backend_->deriveKey(keyMaterial, length, info);
    }
    SecureBytes deriveKey(std::string_view keyMaterial, std::size_t length = 32,
                          BytesView info = {}) const {
        return backend_->deriveKey(asBytes(keyMaterial), length, info);
    }
    AesGcmResult encryptAESGCM(BytesView key, BytesView plaintext,
                               std::optional<BytesView> nonce = std::nullopt) const {
        return backend_->encryptAESGCM(key, plaintext, nonce);
    }
    AesGcmResult encryptAESGCM(BytesView key, std::string_view plaintext,
                               std::optional<BytesView> nonce = std::nullopt) const {
        return backend_->encryptAESGCM(key, asBytes(plaintext), nonce);
    }
    SecureBytes decryptAESGCM(BytesView key, BytesView nonce, BytesView ciphertext) const {
        return backend_->decryptAESGCM(key, nonce, ciphertext);
    }
    std::string derivePublicKeyFromPrivate(std::string_view privateKeyB64) const {
        return backend_->derivePublicKeyFromPrivate(privateKeyB64);
    }

  private:
    std::shared_ptr<CryptoBackend> backend_;
};

}  // namespace pwg
