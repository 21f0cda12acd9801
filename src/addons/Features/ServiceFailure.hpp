#pragma once
// One line that tells the user what went wrong between the program and the
// service (no answer, an error status, an answer that is not JSON, a token
// that cannot be used), with what to do about it.
#include <exception>
#include <optional>
#include <string>

namespace pwg::features {

// The line for a failure of the service or of the way to it; absent for any
// other error (a fault of the program, which gets the general error report).
std::optional<std::string> serviceFailureLine(const std::exception& error);

// serviceFailureLine, or the error's own text.
std::string describeServiceFailure(const std::exception& error);

}  // namespace pwg::features
