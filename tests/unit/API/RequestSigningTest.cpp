#include "addons/API/detail/RequestSigning.hpp"

#include <gtest/gtest.h>

#include "addons/auth/Cryptography.hpp"

namespace pwg::detail {
namespace {

// Known BLAKE2b-512 digests (RFC 7693 appendix A for "abc").
constexpr const char* BLAKE2B_EMPTY =
    "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
    "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce";
constexpr const char* BLAKE2B_ABC =
    "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
    "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923";

TEST(RequestSigningTest, BodyHashIsBlake2b512InLowercaseHex) {
    EXPECT_EQ(bodyHash(""), BLAKE2B_EMPTY);
    EXPECT_EQ(bodyHash("abc"), BLAKE2B_ABC);
}

TEST(RequestSigningTest, BodiesOver256BytesAreHashedByTheirFirstAndLast128Bytes) {
    std::string exactly256(256, 'a');
    exactly256[0] = '<';
    exactly256[255] = '>';
    EXPECT_EQ(bodyHashInput(exactly256), exactly256);
    EXPECT_EQ(bodyHash(exactly256), auth::blake2bHex(exactly256, 64));

    const std::string head(128, 'h');
    const std::string tail(128, 't');
    const std::string body257 = head + "M" + tail;
    EXPECT_EQ(bodyHashInput(body257), head + tail);
    EXPECT_EQ(bodyHash(body257), auth::blake2bHex(head + tail, 64));
    EXPECT_NE(bodyHash(body257), auth::blake2bHex(body257, 64));

    // A change in the middle of a long body is not covered; one at either end is.
    EXPECT_EQ(bodyHash(head + "X" + tail), bodyHash(body257));
    EXPECT_NE(bodyHash("H" + head.substr(1) + "M" + tail), bodyHash(body257));
}

TEST(RequestSigningTest, LimitsCountUtf8BytesNotCharacters) {
    std::string e;  // "é": two bytes
    for (int i = 0; i < 128; ++i) e += "\xc3\xa9";
    ASSERT_EQ(e.size(), 256u);
    EXPECT_EQ(bodyHashInput(e), e);
    const std::string longer = e + "a";  // 129 characters, 257 bytes
    EXPECT_EQ(bodyHashInput(longer), longer.substr(0, 128) + longer.substr(129));
}

TEST(RequestSigningTest, MessageLayout) {
    EXPECT_EQ(signedMessage("get", "/api/upload?x=1", 1765767600, "ab12"),
              "GET /api/upload?x=1\n1765767600\nab12");
    EXPECT_EQ(signedMessage("Put", "/p", 0, ""), "PUT /p\n0\n");
}

}  // namespace
}  // namespace pwg::detail
