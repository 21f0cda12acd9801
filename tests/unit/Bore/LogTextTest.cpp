/*
 * Checks what logText makes of text before it reaches a log line. The first test lists inputs with
 * their expected output: line breaks, tab, backslash, other control bytes and bytes that are not
 * UTF-8 become visible escapes, and valid UTF-8 passes unchanged. The second test cuts four kinds
 * of long text at a limit of 300. It checks that each result lands in a narrow size window, ends
 * with "…" and is still valid UTF-8.
 */
#include "bases/Bore/detail/LogText.hpp"

#include <gtest/gtest.h>

#include <string>

#include "bases/Utils/Unicode.hpp"

namespace pwg::detail {
namespace {

TEST(LogTextTest, EscapesWhatCouldForgeALogLine) {
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"line breaks, tab and backslash", "a\nb\rc\td\\e", "a\\nb\\rc\\td\\\\e"},
        {"other control bytes and DEL", std::string("x\0y\x1b[2J\x7f", 8), "x\\x00y\\x1b[2J\\x7f"},
        {"UTF-8 text stays as it is", "caf\xC3\xA9 \xE2\x87\x92", "caf\xC3\xA9 \xE2\x87\x92"},
        {"bytes that are not UTF-8 are escaped", "caf\xE9", "caf\\xe9"},
    };
    // Uses logText's default limit, so each short case is compared whole with no cut applied.
    for (const auto& c : cases) EXPECT_EQ(logText(c.text), c.shown) << c.name;
}

// The limit holds whatever the server sent; a cut never splits a character.
TEST(LogTextTest, LongTextIsCutNearTheLimit) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"ASCII", std::string(5000, 'a')},
        {"two-byte characters", [] {
             std::string text;
             for (int i = 0; i < 2000; ++i) text += "\xC3\xA9";
             return text;
         }()},
        // Every byte a continuation byte: there is no character start to cut at.
        {"continuation bytes that are not UTF-8", std::string(5000, '\xAD')},
        {"control bytes", std::string(5000, '\x01')},
    };
    for (const auto& c : cases) {
        const std::string shown = logText(c.text, 300);
        // With a limit of 300, the shown text must be between 300 and 308 bytes. The cut may
        // overshoot the limit slightly but may never fall short of it.
        EXPECT_LE(shown.size(), 300u + 8) << c.name;
        EXPECT_GE(shown.size(), 300u) << c.name;
        EXPECT_TRUE(shown.ends_with("…")) << c.name;
        EXPECT_TRUE(isValidUtf8(shown)) << c.name;
    }
}

}  // namespace
}  // namespace pwg::detail
