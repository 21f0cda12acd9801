#include "bases/Utils/Unicode.hpp"

#include <gtest/gtest.h>

#include <clocale>

#include "bases/Kernel/Errors.hpp"
#include "bases/Utils/detail/LocaleEncoding.hpp"
#include "support/TestEnvironment.hpp"

namespace pwg {
namespace {

std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

const std::string FRENCH_UTF8 =
    "Le gar\xc3\xa7on a mang\xc3\xa9 une cr\xc3\xa8me br\xc3\xbbl\xc3\xa9"
    "e \xc3\xa0 la "
    "fen\xc3\xaatre du caf\xc3\xa9, pr\xc3\xa8s de l'\xc3\xa9glise o\xc3\xb9 l'\xc3\xa9t\xc3\xa9 "
    "\xc3\xa9tait tr\xc3\xa8s doux.";
const std::string FRENCH_LATIN1 = fromHex(
    "4c6520676172e76f6e2061206d616e67e920756e65206372e86d65206272fb6ce96520e0206c612066656eea74"
    "726520647520636166e92c207072e873206465206c27e9676c697365206ff9206c27e974e920e974616974207472"
    "e87320646f75782e");
const std::string CHINESE_UTF8 = fromHex(
    "e98099e698afe4b880e5808be7b981e9ab94e4b8ade69687e79a84e6b8ace8a9a6e58fa5e5ad90efbc8ce794a8e4"
    "be86e6aaa2e69fa5e7b7a8e7a2bce581b5e6b8ace698afe590a6e6ada3e7a2bae38082");
const std::string CHINESE_BIG5 = fromHex(
    "b36fac4fa440add3c163c5e9a4a4a4e5aabab4fab8d5a579a46ca141a5cea8d3c0cbac64bd73bd58b0bbb4faac4f"
    "a75fa5bfbd54a143");

// The fall-back list is fixed on first use; every test runs in a process of
// its own, so each one chooses its locale first.
class UnicodeTest : public ::testing::Test {
  protected:
    test::ScopedEnv locale_{"LC_ALL", "C"};
};

TEST_F(UnicodeTest, DecodesBytesOfCommonEncodings) {
    const std::pair<std::string, std::string> cases[] = {
        {FRENCH_LATIN1, FRENCH_UTF8}, {CHINESE_BIG5, CHINESE_UTF8},   {CHINESE_UTF8, CHINESE_UTF8},
        {FRENCH_UTF8, FRENCH_UTF8},   {"plain ascii", "plain ascii"}, {"", ""},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(toUnicode(bytes), text) << text;
        EXPECT_EQ(utf8(bytes), text) << text;
    }
}

TEST_F(UnicodeTest, ShortUtf8ComesBackUnchanged) {
    // Too short for the detector, which takes them for Latin-2 or a DOS code page.
    for (const std::string text : {"caf\xc3\xa9", "na\xc3\xafve", "\xc3\xa9t\xc3\xa9",
                                   "\xe2\x82\xac" "5", "\xf0\x9f\x93\xa6"}) {
        EXPECT_EQ(toUnicode(text), text);
        EXPECT_EQ(utf8(text), text);
    }
}

TEST_F(UnicodeTest, AWeakDetectionComesAfterTheFallbacksUnlessTheCallerTrustsIt) {
    // "resumes" with Latin-1 accents: cp950 (a fall-back) reads each accent
    // and the letter after it as one Chinese character; the detector's guess
    // (Latin-2, weak) reads it right.
    const std::string latin1 = "r\xe9sum\xe9s";
    EXPECT_EQ(toUnicode(latin1), "r\xe5\xbb\xa5um\xe5\xbb\xa5");
    EXPECT_EQ(toUnicode(latin1, {}, true, 0.1), "r\xc3\xa9sum\xc3\xa9s");
}

TEST_F(UnicodeTest, CallersEncodingsComeFirst) {
    // The UTF-8 bytes of "é" read as Latin-1 are two characters: the caller's choice wins.
    EXPECT_EQ(toUnicode("caf\xc3\xa9", {"latin-1"}), "caf\xc3\x83\xc2\xa9");
    // An encoding that does not exist or does not fit only moves on to the next one.
    EXPECT_EQ(toUnicode(CHINESE_BIG5, {"no-such-encoding", "ascii"}), CHINESE_UTF8);
}

TEST_F(UnicodeTest, UndecodableBytesRaiseOrAnswerNothing) {
    // Undefined in windows-1252 (what the detector guesses), in ASCII (the C
    // locale) and as a lead byte of cp950.
    const std::string bytes = "\x81\x8d\x8f\x90\x9d\xff";
    try {
        toUnicode(bytes);
        FAIL() << "undecodable bytes were decoded";
    } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("codec can't decode byte 0x"), std::string::npos)
            << e.what();
    }
    EXPECT_THROW(utf8(bytes), ValueError);
    EXPECT_EQ(toUnicode(bytes, {}, false), std::nullopt);
}

TEST(UnicodeFallbackTest, FallbacksFollowTheLocaleWithoutChangingIt) {
    const std::string before = std::setlocale(LC_CTYPE, nullptr);
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"C.UTF-8", {"UTF-8", "cp950"}},
        {"C", {"ANSI_X3.4-1968", "cp950"}},
        {"no_SUCH.locale", {"ANSI_X3.4-1968", "cp950"}},
    };
    for (const auto& [locale, expected] : cases) {
        test::ScopedEnv all{"LC_ALL", locale};
        EXPECT_EQ(detail::localeDecodingFallbacks(), expected) << locale;
    }
    EXPECT_EQ(std::setlocale(LC_CTYPE, nullptr), before);
}

}  // namespace
}  // namespace pwg

namespace pwg {
namespace {

TEST(IsValidUtf8Test, AcceptsWellFormedTextOnly) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"plain ascii", true},
        {"gr\xC3\xBC\xC3\x9F" "e", true},      // two-byte forms
        {"\xE2\x82\xAC", true},                 // euro sign
        {"\xF0\x9F\x93\xA6", true},             // outside the basic plane
        {"\xC0\xAF", false},                    // overlong slash
        {"\xE0\x80\xAF", false},                // overlong, three bytes
        {"\xED\xA0\x80", false},                // a surrogate
        {"\xF4\x90\x80\x80", false},            // above U+10FFFF
        {"\xC3", false},                        // cut short
        {"\xE2\x28\xA1", false},                // bad continuation
        {"\xFF", false},                        // never a lead byte
    };
    for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace pwg
