#include "addons/auth/CryptoInterface.hpp"

#include <mutex>

#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/ModuleRegistry.hpp"

namespace pwg {

void registerCryptoBackends() {
    // Registered on first use rather than from a static initialiser, so the
    // registry is filled whatever order the libraries were loaded in; a test
    // that cleared the registry gets the backends back on the next use.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const Module* module = ModuleRegistry::instance().find(CRYPTO_BACKEND_MODULE);
    if (module && module->objects.count("CryptographyBackend")) return;
    ModuleRegistry::instance().registerObject(
        CRYPTO_BACKEND_MODULE, "CryptographyBackend",
        CryptoBackendFactory([] { return std::make_shared<CryptographyBackend>(); }));
}

const std::vector<std::string>& CryptoInterface::defaultCandidates() {
    // The second backend is not part of this program; it is looked up and
    // skipped as unavailable.
    static const std::vector<std::string> candidates{
        std::string(CRYPTO_BACKEND_MODULE) + ".CryptographyBackend",
        "addons.auth.MbedTLS.MbedTLSBackend",
    };
    return candidates;
}

CryptoInterface::CryptoInterface() : CryptoInterface(defaultCandidates()) {}

CryptoInterface::CryptoInterface(const std::vector<std::string>& candidates) {
    registerCryptoBackends();
    for (const std::string& name : candidates) {
        try {
            auto factory = classForNameAs<CryptoBackendFactory>(name);
            if (auto backend = factory ? factory() : nullptr) {
                backend_ = std::move(backend);
                return;
            }
        } catch (const ImportError&) {
        } catch (const TypeError&) {
        }
    }
    throw RuntimeError("No crypto backend available");
}

}  // namespace pwg
