#include "bases/Utils/Unicode.hpp"

#include <cstdint>

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <uchardet/uchardet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <map>

#include "bases/Kernel/AsciiCase.hpp"
#include "bases/Kernel/Errors.hpp"
#include "bases/Utils/detail/LocaleEncoding.hpp"

namespace pwg {

namespace {

// uchardet (0.0.7, as Debian ships it) reports no confidence figure. It names
// its best guess once that passes a floor of its own, 0.20, so the floor is
// all that is known of a detection's confidence: a detection goes first only
// for a caller who trusts guesses that weak.
constexpr double DETECTED_CONFIDENCE = 0.20;

std::string lowerCase(const std::string& text) { return toLowerAscii(text); }

// Python-style codec names that iconv spells differently.
std::string iconvName(const std::string& encoding) {
    static const std::map<std::string, std::string> aliases = {
        {"latin-1", "ISO-8859-1"}, {"latin_1", "ISO-8859-1"}, {"l1", "ISO-8859-1"},
        {"utf8", "UTF-8"},         {"utf_8", "UTF-8"},        {"utf-8-sig", "UTF-8"},
        {"ascii", "ASCII"},        {"us-ascii", "ASCII"},
    };
    const auto found = aliases.find(lowerCase(encoding));
    return found != aliases.end() ? found->second : encoding;
}

class Converter {
  public:
    explicit Converter(const std::string& encoding)
        : handle_(::iconv_open("UTF-8", iconvName(encoding).c_str())) {}
    ~Converter() {
        if (valid()) ::iconv_close(handle_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool valid() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return handle_; }

  private:
    iconv_t handle_;
};

std::string decodeError(const std::string& encoding, std::string_view bytes, std::size_t position,
                        const char* reason) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(bytes[position]));
    return "'" + encoding + "' codec can't decode byte " + byte + " in position " +
           std::to_string(position) + ": " + reason;
}

// The UTF-8 text of `bytes` in `encoding`; throws ValueError when it does not decode.
std::string decode(std::string_view bytes, const std::string& encoding) {
    Converter converter(encoding);
    if (!converter.valid()) throw ValueError("unknown encoding: " + encoding);

    std::string out(bytes.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    std::size_t used = 0;
    while (true) {
        char* outPtr = out.data() + used;
        std::size_t outLeft = out.size() - used;
        const std::size_t result =
            inLeft == 0 ? ::iconv(converter.get(), nullptr, nullptr, &outPtr, &outLeft)
                        : ::iconv(converter.get(), &in, &inLeft, &outPtr, &outLeft);
        used = out.size() - outLeft;
        if (result != static_cast<std::size_t>(-1)) {
            if (inLeft == 0) {
                // Flush any shift state of stateful encodings, then done.
                outPtr = out.data() + used;
                outLeft = out.size() - used;
                ::iconv(converter.get(), nullptr, nullptr, &outPtr, &outLeft);
                used = out.size() - outLeft;
                break;
            }
            continue;
        }
        const std::size_t position = bytes.size() - inLeft;
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        if (errno == EINVAL) {
            throw ValueError(decodeError(encoding, bytes, position, "unexpected end of data"));
        }
        throw ValueError(decodeError(encoding, bytes, position, "invalid or incomplete sequence"));
    }
    out.resize(used);
    return out;
}

std::optional<std::string> detectEncoding(std::string_view bytes) {
    uchardet_t detector = ::uchardet_new();
    if (!detector) return std::nullopt;
    std::optional<std::string> charset;
    if (::uchardet_handle_data(detector, bytes.data(), bytes.size()) == 0) {
        ::uchardet_data_end(detector);
        const char* name = ::uchardet_get_charset(detector);
        if (name && *name) charset = name;
    }
    ::uchardet_delete(detector);
    return charset;
}

}  // namespace

namespace detail {

namespace {
std::string localeEncoding() {
    // A locale object of our own: reading the user's encoding must not change
    // the locale the rest of the process runs with.
    locale_t userLocale = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (!userLocale) userLocale = ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    if (!userLocale) return {};
    std::string codeset = ::nl_langinfo_l(CODESET, userLocale);
    ::freelocale(userLocale);
    return codeset;
}

}  // namespace

std::vector<std::string> localeDecodingFallbacks() {
    std::vector<std::string> list;
    const std::string encoding = localeEncoding();
    if (!encoding.empty()) list.push_back(encoding);
    if (lowerCase(encoding) != "cp950") list.emplace_back("cp950");
    return list;
}

}  // namespace detail

const std::vector<std::string>& decodingFallbacks() {
    static const std::vector<std::string> fallbacks = detail::localeDecodingFallbacks();
    return fallbacks;
}

std::optional<std::string> toUnicode(std::string_view bytes,
                                     const std::vector<std::string>& encodings, bool throwOnError,
                                     double confidence) {
    // The caller's encodings first: a caller who names one knows best.
    std::optional<ValueError> lastError;
    for (const auto& encoding : encodings) {
        try {
            return decode(bytes, encoding);
        } catch (const ValueError& e) {
            lastError = e;
        }
    }
    // Well-formed UTF-8 is taken as what it is. Short text leaves the
    // detector too little to go on ("caf\xc3\xa9" looks like Latin-2 to it),
    // and the chance that text in another encoding forms valid UTF-8 by
    // accident is slight.
    if (isValidUtf8(bytes)) return std::string(bytes);

    std::vector<std::string> candidates;
    const auto& fallbacks = decodingFallbacks();
    const auto detected = detectEncoding(bytes);
    if (detected && DETECTED_CONFIDENCE > confidence) {
        candidates.push_back(*detected);
        candidates.insert(candidates.end(), fallbacks.begin(), fallbacks.end());
    } else {
        candidates.insert(candidates.end(), fallbacks.begin(), fallbacks.end());
        if (detected) candidates.push_back(*detected);
    }

    for (const auto& encoding : candidates) {
        try {
            return decode(bytes, encoding);
        } catch (const ValueError& e) {
            lastError = e;
        }
    }
    if (throwOnError) throw lastError.value_or(ValueError("no encoding to decode with"));
    return std::nullopt;
}

std::string utf8(std::string_view bytes, const std::vector<std::string>& encodings) {
    return *toUnicode(bytes, encodings, true);
}

}  // namespace pwg
