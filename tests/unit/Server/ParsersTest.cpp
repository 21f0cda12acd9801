// The pure parts of request handling: ranges, targets, credentials.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bases/Server/AuthMixin.hpp"
#include "bases/Server/detail/RangeParser.hpp"
#include "bases/Server/detail/RequestParser.hpp"

namespace pwg::detail {
namespace {

TEST(RangeParser, AcceptsOnlyOneRangeWithAStart) {
    using R = std::optional<ByteRange>;
    const std::vector<std::pair<std::string, R>> cases = {
        {"bytes=0-0", ByteRange{0, 0}},
        {"bytes=100-", ByteRange{100, std::nullopt}},
        {"bytes=5-4", std::nullopt},
        {"bytes=0-", ByteRange{0, std::nullopt}},
        {"x bytes=1-2", ByteRange{1, 2}},
        {"bytes=a bytes=3-4", ByteRange{3, 4}},
        {"bytes=1-2 ", std::nullopt},
        {"bytes=-5", std::nullopt},
        {"bytes=1-2,3-4", std::nullopt},
        {"bytes = 1-2", std::nullopt},
        {"BYTES=1-2", std::nullopt},
        {"bytes=1", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"bytes=18446744073709551616-", ByteRange{UINT64_MAX, std::nullopt}},
        {"bytes=1-18446744073709551616", ByteRange{1, UINT64_MAX}},
        // Order is judged on the digits, not on the saturated numbers.
        {"bytes=99999999999999999999999-99999999999999999999", std::nullopt},
        {"bytes=0007-07", ByteRange{7, 7}},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(parseByteRange(value), expected) << value;
    EXPECT_TRUE(isBlankRange(" \t"));
    EXPECT_FALSE(isBlankRange(" x"));
}

TEST(RequestParser, StaticPathsStayInsideTheFolder) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/static/Logo.png", "Logo.png"},
        {"/static/a/./b/../c.txt", "a/c.txt"},
        {"/static/a%2Fb", "a/b"},
        {"/static/%E2%9C%93.png", "\xE2\x9C\x93.png"},
        {"/static/x#frag", "x"},
        {"/static/..", std::nullopt},
        {"/static/a/../../x", std::nullopt},
        {"/static/%2e%2e/x", std::nullopt},
        {"/static/", std::nullopt},
        {"/static/.", std::nullopt},
        {"/static/a%00b", std::nullopt},
        {"/staticx/a", std::nullopt},
        {"/other", std::nullopt},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(staticRelativePath(path), expected) << path;
}

TEST(RequestParser, QueryAndNameEncoding) {
    const auto fields = decodeFormQuery("debug=yes&debug=no&webrtc=&peer=a%2Bb+c&flag&=x");
    EXPECT_EQ(fields,
              (std::map<std::string, std::string>{{"", "x"}, {"debug", "yes"}, {"peer", "a+b c"}}));
    EXPECT_EQ(splitRequestTarget("/a/b?c=1?d").rawPath, "/a/b");
    EXPECT_EQ(splitRequestTarget("/a/b?c=1?d").query, "c=1?d");
    EXPECT_EQ(contentDisposition("R\u00e9sum\u00e9 2024.pdf"),
              "attachment; filename=\"R\u00e9sum\u00e9 2024.pdf\"; "
              "filename*=UTF-8''R%C3%A9sum%C3%A9%202024.pdf");
    EXPECT_EQ(contentDisposition("a\"b\\c\x01" "d;e'f%.txt"),
              "attachment; filename=\"a_b_c_d;e'f%.txt\"; "
              "filename*=UTF-8''a%22b%5Cc%01d%3Be%27f%25.txt");
    EXPECT_EQ(percentDecode("%zz%4%41+"), "%zz%4A+");
}

TEST(AuthMixinCheck, CredentialsTable) {
    using V = AuthMixin::Verdict;
    const std::optional<std::string> user = "pwg";
    const std::optional<std::string> password = "a:b";
    struct Case {
        std::optional<std::string> header;
        std::optional<std::string> user, password;
        V verdict;
    };
    const std::vector<Case> cases = {
        {std::nullopt, user, std::nullopt, V::PASS},
        {std::nullopt, user, "", V::PASS},
        {std::nullopt, user, password, V::NO_HEADER},
        {"Basic cHdnOmE6Yg==", user, password, V::PASS},        // pwg:a:b
        {"Basic cHdnOmE6Yg== extra", user, password, V::PASS},  // second field only
        {"Basic cHdnOmE6Yg", user, password, V::UNDECODABLE},   // padding missing
        {"Basic cHdnOmE=", user, password, V::WRONG_CREDENTIALS},
        {"Basic //79", user, password, V::UNDECODABLE},  // not UTF-8
        {"Basic cHdnOmE6Yg==", std::nullopt, password, V::WRONG_CREDENTIALS},
        {"Basic  cHdnOmE6Yg==", user, password, V::UNDECODABLE},  // empty second field
    };
    for (const auto& c : cases) {
        const auto check = AuthMixin::checkCredentials(c.header, c.user, c.password);
        EXPECT_EQ(check.verdict, c.verdict) << c.header.value_or("(none)");
    }
}

}  // namespace
}  // namespace pwg::detail
