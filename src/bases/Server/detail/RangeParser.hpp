#pragma once
// The "Range" header of a file download. Only one byte range with a given
// start is honoured ("bytes=<start>-" or "bytes=<start>-<end>"); suffix ranges,
// several ranges and anything else are refused, so the answer is then 416.
#include <cstdint>
#include <optional>
#include <string_view>

namespace pwg::detail {

struct ByteRange {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> end;  // absent: up to the last byte

    bool operator==(const ByteRange&) const = default;
};

// The range of a "Range" value, or nothing when the value does not name one
// acceptable range. Numbers too large for 64 bits saturate, which keeps their
// meaning here: a start past any file, or an end clamped to the last byte.
std::optional<ByteRange> parseByteRange(std::string_view value);

// True when the value is empty or holds only blanks (no range, nothing logged).
bool isBlankRange(std::string_view value);

}  // namespace pwg::detail
