#pragma once
// The program's one JSON writer. Everything the program writes as JSON (the
// link file, service requests, tunnel messages, signed bodies) goes through
// it so that the bytes are always the same for the same content: members in
// insertion order, only ASCII characters, and the separators of the chosen
// layout.
#include <string>

#include <nlohmann/json.hpp>

namespace pwg {

enum class JsonLayout {
    PYTHON_DEFAULT,  // {"a": 1, "b": [1, 2]}
    COMPACT,         // {"a":1,"b":[1,2]}
    INDENTED,        // two spaces per level, "," at line ends, ": " after keys
};

// Characters outside ASCII become \uXXXX escapes (lower-case hex, surrogate
// pairs above U+FFFF); bytes that are not valid UTF-8 become \udcXX, the
// escape a Python program gives an undecodable file-name byte. Floats are
// written as Python's repr writes them ("1.0", "1e-05", "1e+16"), NaN and
// infinities as NaN, Infinity and -Infinity. There is no line end after
// the last character.
std::string toJsonText(const nlohmann::ordered_json& value,
                       JsonLayout layout = JsonLayout::PYTHON_DEFAULT);

}  // namespace pwg
