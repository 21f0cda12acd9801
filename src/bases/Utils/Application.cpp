#include "bases/Utils/Application.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "bases/Kernel/Platform.hpp"
#include "bases/Settings/Constants.hpp"

namespace pwg {

namespace {

// The language part of the default locale, looked up in the environment in
// the order of LC_ALL, LC_CTYPE, LANG, LANGUAGE ("en_US.UTF-8" gives "en_US").
std::string defaultLocaleLanguage() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        const std::string locale(value, std::strcspn(value, ".@:"));
        if (locale == "C" || locale == "POSIX") return {};
        return locale;
    }
    return {};
}

}  // namespace

std::string detectOSLanguage() {
    const std::string language = defaultLocaleLanguage();
    if (!language.empty() &&
        std::find(LANGUAGES.begin(), LANGUAGES.end(), language) != LANGUAGES.end()) {
        return language;
    }
    return "english";
}

std::filesystem::path getApplicationPath() {
    return applicationDirectory();
}

}  // namespace pwg
