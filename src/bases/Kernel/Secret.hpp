#pragma once
#include <optional>
#include <string>

namespace pwg {

// A configuration value that is not built into the program: the environment
// variable `key` when set and not empty, otherwise member `key` of the JSON
// file `jsonFile` found in the current directory or else beside the program.
// A missing file, an unreadable one or one that is not a JSON object answers
// nothing (an invalid file is logged).
std::optional<std::string> getSecret(const std::string& key,
                                     const std::string& jsonFile = ".secret");

}  // namespace pwg
