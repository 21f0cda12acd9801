#pragma once
// Byte-size constants and the size text every part of the program shows to
// users ("512 Bytes", "2K", "1.5G").
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>

namespace pwg {

inline constexpr std::int64_t ONE_KB = 1024;
inline constexpr std::int64_t ONE_MB = 1048576;
inline constexpr std::int64_t ONE_GB = 1073741824;
inline constexpr std::int64_t ONE_TB = 1099511627776;

// The size text of `size` bytes. Units step by 1000 (SI) while the default
// number of decimals steps at the binary ONE_GB and ONE_TB, which is why
// 1073741824 reads "1.1G". `decimal` defaults to 0 below ONE_GB, 1 below
// ONE_TB, 2 above; `plural` to true up to ONE_KB. Byte values read
// "512 Bytes"; prefixed ones drop the unit ("2K", "1.50M"). A size strictly
// between 0 and 1 (only a rate can be one) is written in bits: eight times
// the value followed by " Bytes". A negative size (a rate computed over a
// count that went back) is the size text of its magnitude with a minus sign.
std::string formatSize(double size, std::optional<int> decimal = std::nullopt,
                       std::optional<bool> plural = std::nullopt);

// Integer counts keep their exact value for the unit choice (a double cannot
// hold every 64-bit count).
std::string formatSize(long double size, std::optional<int> decimal = std::nullopt,
                       std::optional<bool> plural = std::nullopt);

template <std::integral T>
std::string formatSize(T size, std::optional<int> decimal = std::nullopt,
                       std::optional<bool> plural = std::nullopt) {
    return formatSize(static_cast<long double>(size), decimal, plural);
}

}  // namespace pwg
