// Feeds arbitrary credential files to the credential store's reader. With
// the first byte odd, the rest of the input is the sealed part instead: it is
// encrypted under the right key and wrapped in a well-formed file, so the
// reader gets past the decryption to the members it restores.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "addons/auth/AuthSettings.hpp"
#include "addons/auth/CredentialStore.hpp"
#include "addons/auth/Cryptography.hpp"
#include "bases/Utils/JsonWriter.hpp"
#include "bases/Utils/Base64.hpp"

using namespace pwg;

namespace {

const std::string DEVICE_ID = "0123456789abcdef0123456789abcdef";
const std::string EMAIL = "fuzz@example.test";

const std::filesystem::path& storageDir() {
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "pwg-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        return std::filesystem::path(pattern);
    }();
    return dir;
}

std::string sealedFile(const CryptoInterface& crypto, std::string_view plaintext) {
    const std::string material = DEVICE_ID + EMAIL;
    const std::string info = CREDENTIAL_INFO_LABEL.value();
    const SecureBytes key = crypto.deriveKey(asBytes(material), 32, asBytes(info));
    const AesGcmResult sealed = crypto.encryptAESGCM(key, plaintext);
    nlohmann::ordered_json file;
    file["nonce"] = base64Encode(sealed.nonce);
    file["serverPublicKey"] = "server-key";
    file["email"] = EMAIL;
    file["ciphertext"] = base64Encode(sealed.ciphertext);
    file["version"] = 1;
    return toJsonText(file, JsonLayout::INDENTED);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const CryptoInterface crypto;
    static const CredentialStore store(crypto, storageDir());
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string content = data[0] % 2 ? sealedFile(crypto, rest) : std::string(rest);
    {
        std::ofstream out(store.credentialFilePath(), std::ios::binary | std::ios::trunc);
        out << content;
    }
    const auto loaded = store.loadCredentials(DEVICE_ID, EMAIL);
    (void)store.getCredentialInfo();
    if (loaded) {
        // A file that loads keeps loading after its server key is replaced.
        if (!store.updateServerPublicKey(DEVICE_ID, EMAIL, "new-server-key")) std::abort();
        const auto again = store.loadCredentials(DEVICE_ID, EMAIL);
        if (!again || again->serverPublicKey != "new-server-key" ||
            again->clientPrivateKey != loaded->clientPrivateKey)
            std::abort();
    }
    return 0;
}
