#pragma once
#include <string>
#include <vector>

namespace pwg::detail {

// The decoding fall-backs as the environment's locale gives them now: its
// encoding, then "cp950" unless that is the encoding already. The process
// locale is left as it is.
std::vector<std::string> localeDecodingFallbacks();

}  // namespace pwg::detail
