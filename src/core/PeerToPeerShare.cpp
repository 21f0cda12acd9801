#include "bases/Kernel/Errors.hpp"
#include "core/ShareFlow.hpp"

namespace pwg {

// The local server, the tunnel and the WebRTC transfer are not part of this
// build yet; say so plainly instead of pretending that a share ran.
int runPeerToPeerShare(const PreparedShare&) {
    throw Error("Peer-to-peer sharing is not available in this build yet.");
}

}  // namespace pwg
