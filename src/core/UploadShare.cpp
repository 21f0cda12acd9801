#include "bases/Kernel/Errors.hpp"
#include "core/ShareFlow.hpp"

namespace pwg {

// The upload strategies are not part of this build yet; say so plainly
// instead of pretending that an upload ran.
int runUploadShare(const PreparedShare&) {
    throw Error("Uploading is not available in this build yet.");
}

}  // namespace pwg
