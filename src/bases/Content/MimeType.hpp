#pragma once
// The media type a file's name suggests, for the shared file and the page's
// static folder alike.
#include <string>

namespace pwg {

// Guessed from the name's extension (case-insensitive);
// "application/octet-stream" when unknown.
std::string guessMimeType(const std::string& fileName);

}  // namespace pwg
