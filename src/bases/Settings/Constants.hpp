#pragma once
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace pwg {

inline constexpr const char* DEFAULT_STATIC_ROOT = "static";
inline constexpr const char* DEFAULT_AUTH_USER_NAME = "pwg";
inline constexpr std::size_t UID_LEN = 8;

// Language codes the window may use besides English.
inline const std::vector<std::string> LANGUAGES = {};

// Upload retention choices, in the order shown to the user; only the names
// travel to the service.
inline const std::vector<std::pair<std::string, std::chrono::hours>> RETENTION_TIMES = {
    {"3 hours", std::chrono::hours(3)},   {"6 hours", std::chrono::hours(6)},
    {"12 hours", std::chrono::hours(12)}, {"24 hours", std::chrono::hours(24)},
    {"72 hours", std::chrono::hours(72)}, {"1 week", std::chrono::hours(24 * 7)},
    {"2 weeks", std::chrono::hours(24 * 14)},
};

// The choice `--upload` takes when given without a value.
inline constexpr const char* DEFAULT_RETENTION = "6 hours";

}  // namespace pwg
