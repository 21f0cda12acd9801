#pragma once
// Facts about the running program the window needs.
#include <filesystem>
#include <string>

namespace pwg {

// The language of the system's default locale (such as "en_US") when the
// window has a translation for it (LANGUAGES), otherwise "english".
std::string detectOSLanguage();

// The directory that holds the program's own files.
std::filesystem::path getApplicationPath();

}  // namespace pwg
