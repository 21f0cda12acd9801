#include "bases/Utils/Base64.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "bases/Kernel/Errors.hpp"

namespace pwg {
namespace {

std::optional<std::string> strict(const std::string& text) {
    try {
        return base64Decode(text);
    } catch (const ValueError&) {
        return std::nullopt;
    }
}

std::optional<std::string> lenient(const std::string& text) {
    try {
        return base64DecodeLenient(text);
    } catch (const ValueError&) {
        return std::nullopt;
    }
}

TEST(Base64Test, StrictAndLenientReadings) {
    struct Case {
        std::string text;
        std::optional<std::string> strict, lenient;
    };
    const Case cases[] = {
        {"", "", ""},
        {"cHdnOmE6Yg==", "pwg:a:b", "pwg:a:b"},
        {"cHdn", "pwg", "pwg"},
        {"cHdnOmE6Yg", std::nullopt, std::nullopt},         // padding missing
        {"cHdnOmE6Yg=", std::nullopt, std::nullopt},        // padding short
        {"cHdnOmE6Yg===", std::nullopt, "pwg:a:b"},          // padding long
        {"cHdn\nOmE6 Yg==", std::nullopt, "pwg:a:b"},        // outside the alphabet
        {"YR==", std::nullopt, "a"},                         // stray bits after the last byte
        {"YQ==YQ==", std::nullopt, std::nullopt},            // data after padding
        {"cHdnO", std::nullopt, std::nullopt},               // one character too many
        {"cHdn-_==", std::nullopt, "pwg"},                   // the URL-safe alphabet
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strict(c.text), c.strict) << c.text;
        EXPECT_EQ(lenient(c.text), c.lenient) << c.text;
    }
}

TEST(Base64Test, EveryByteValueRoundTrips) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    for (std::size_t length : {0u, 1u, 2u, 3u, 255u, 256u}) {
        const std::string part = bytes.substr(0, length);
        EXPECT_EQ(base64Decode(base64Encode(part)), part) << length;
    }
    EXPECT_EQ(base64Encode(std::string("pwg:a:b")), "cHdnOmE6Yg==");
}

}  // namespace
}  // namespace pwg
