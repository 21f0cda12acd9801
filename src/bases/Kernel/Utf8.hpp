#pragma once
// Whether bytes are text in UTF-8, for every layer that must know before
// it names or shows them.
#include <string_view>

namespace pwg {

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool isValidUtf8(std::string_view bytes);

}  // namespace pwg
