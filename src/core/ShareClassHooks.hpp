#pragma once
// The class hooks through which an addon changes how a share runs: each
// takes a type and answers a type derived from it (or the same one). The
// Features addon derives all three: the service chooses the tunnel server,
// and every download is reported as usage and analytics. Without it the
// types stay as they are.
#include <memory>

#include "bases/Server/DownloadHandler.hpp"
#include "bases/Tunnel/TunnelRunner.hpp"
#include "bases/WebRTC/WebRTCManager.hpp"

namespace pwg {

class ShareClassHooks {
  public:
    virtual ~ShareClassHooks();

    // The runner type a share uses, built on `tunnelRunnerClass`.
    virtual TunnelRunnerClass getTunnelRunnerClass(TunnelRunnerClass tunnelRunnerClass) {
        return tunnelRunnerClass;
    }
    // The handler and WebRTC manager types a share's server uses, built on
    // the given ones.
    virtual HandlerClass getDownloadHandlerClass(HandlerClass handlerClass) { return handlerClass; }
    virtual WebRTCManagerClass getWebRTCManagerClass(WebRTCManagerClass managerClass) {
        return managerClass;
    }
};

// The Features addon's hooks (FeaturesAddonInterface::shareClassHooks).
using ShareClassHooksPointer = std::shared_ptr<ShareClassHooks>;

class AddonsManager;

// The hooks the loaded addons offer, or hooks that change nothing.
ShareClassHooksPointer shareClassHooksOf(const AddonsManager& addons);

}  // namespace pwg
