#include "bases/Utils/JsonWriter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace pwg {
namespace {

using Json = nlohmann::ordered_json;

Json nested() {
    Json value;
    value["zeta"] = 1;  // insertion order, not alphabetical
    value["alpha"] = Json::array({1, "two", nullptr, true, Json::object(), Json::array()});
    value["inner"] = {{"k", false}};
    return value;
}

TEST(JsonWriterTest, LayoutsSeparateLikePythonsJsonModule) {
    EXPECT_EQ(toJsonText(nested(), JsonLayout::PYTHON_DEFAULT),
              R"({"zeta": 1, "alpha": [1, "two", null, true, {}, []], "inner": {"k": false}})");
    EXPECT_EQ(toJsonText(nested(), JsonLayout::COMPACT),
              R"({"zeta":1,"alpha":[1,"two",null,true,{},[]],"inner":{"k":false}})");
    EXPECT_EQ(toJsonText(nested(), JsonLayout::INDENTED),
              "{\n"
              "  \"zeta\": 1,\n"
              "  \"alpha\": [\n"
              "    1,\n"
              "    \"two\",\n"
              "    null,\n"
              "    true,\n"
              "    {},\n"
              "    []\n"
              "  ],\n"
              "  \"inner\": {\n"
              "    \"k\": false\n"
              "  }\n"
              "}");
    EXPECT_EQ(toJsonText(Json::object(), JsonLayout::INDENTED), "{}");
    EXPECT_EQ(toJsonText(Json({{"Hello", 0}})), R"({"Hello": 0})");
}

TEST(JsonWriterTest, StringsAreAsciiOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", R"("plain")"},
        {"quote\" backslash\\ slash/", R"("quote\" backslash\\ slash/")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
        {std::string("nul\0byte", 8), R"("nul\u0000byte")"},
        {"caf\xc3\xa9 \xe2\x82\xac", R"("caf\u00e9 \u20ac")"},
        // Above U+FFFF: a surrogate pair, as UTF-16 would store it.
        {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
        {"\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},
        // Bytes that are not UTF-8 (a file name from another locale) stay visible.
        {"a\xff"
         "b",
         R"("a\udcffb")"},
        {"\xc3", R"("\udcc3")"},
        {"\xed\xa0\x80", R"("\udced\udca0\udc80")"},  // an encoded surrogate is not UTF-8
        {"\xc0\xaf", R"("\udcc0\udcaf")"},            // nor is an overlong form
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(toJsonText(Json(text)), expected) << expected;
    }
    // Keys are escaped alike.
    EXPECT_EQ(toJsonText(Json({{"\xc3\xa9", 1}}), JsonLayout::COMPACT), R"({"\u00e9":1})");
}

TEST(JsonWriterTest, NumbersReadLikePythonsRepr) {
    const std::pair<double, std::string> floats[] = {
        {1.0, "1.0"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {123456789.123, "123456789.123"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e300, "1.5e+300"},
        {-0.0, "-0.0"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    for (const auto& [value, expected] : floats) {
        EXPECT_EQ(toJsonText(Json(value)), expected) << expected;
    }
    EXPECT_EQ(toJsonText(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
    EXPECT_EQ(toJsonText(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
}

}  // namespace
}  // namespace pwg
