#pragma once
// Values of the account package that a packager or a self-hosted service may
// change. Each is overridable at run time through the environment variable it
// names (see pwg::BuildSetting).
#include "pwg/BuildSettings.hpp"

namespace pwg {

// HKDF info label of encryptWithPublicKey: 16 ASCII characters that the
// service uses for the same scheme when it opens the payload.
inline const BuildSetting ECIES_INFO_LABEL{"PWG_ECIES_INFO", "pwg-ecies-v1-key"};

// HKDF info label of the credential file key. Changing it makes every
// credential file written before unreadable.
inline const BuildSetting CREDENTIAL_INFO_LABEL{"PWG_CREDENTIAL_INFO",
                                                "parcelwing-credential-file-v1"};

}  // namespace pwg
