#pragma once
// Text from byte strings whose encoding nobody declared (output of other
// programs, file names, old Windows code pages).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bases/Kernel/Utf8.hpp"

namespace pwg {

// The UTF-8 text of `bytes`. Encodings are tried in this order: the
// caller's `encodings`; then, for bytes that are well-formed UTF-8, the
// bytes unchanged; then the one uchardet detects and the fall-back list
// (detected first when its confidence is above `confidence`, last
// otherwise). uchardet reports no figure, only a guess that passed its own
// floor of 0.20, so a detection counts as confidence 0.20. When no encoding
// decodes the bytes, the last decoding error is thrown as ValueError, or
// nothing is answered when `throwOnError` is false.
std::optional<std::string> toUnicode(std::string_view bytes,
                                     const std::vector<std::string>& encodings = {},
                                     bool throwOnError = true, double confidence = 0.8);

// Like toUnicode, always answering text (it throws when nothing decodes).
std::string utf8(std::string_view bytes, const std::vector<std::string>& encodings = {});

// The encodings tried after the detected one: the locale's encoding, then
// "cp950" (Traditional Chinese) unless the locale already uses it. Fixed on
// first use; the process locale is left as it is.
const std::vector<std::string>& decodingFallbacks();

}  // namespace pwg
