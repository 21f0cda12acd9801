#pragma once
// What observers of the parsed command line may decide: an addon that has
// handled the command itself (an account command) sets `exitCode`, and the
// program ends with it instead of sharing.
#include <optional>

namespace pwg {

struct ArgPolicy {
    std::optional<int> exitCode;
};

}  // namespace pwg
