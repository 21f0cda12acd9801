#include "bases/Bore/Authenticator.hpp"

#include <gtest/gtest.h>

#include "bases/Kernel/Errors.hpp"

namespace pwg {
namespace {

// Expected answers computed independently with Python's hmac/hashlib/uuid.
TEST(AuthenticatorTest, AnswersMatchAnIndependentImplementation) {
    struct Case {
        const char* secret;
        const char* challenge;
        const char* answer;
    };
    const Case cases[] = {
        {"s3cret", "123e4567-e89b-12d3-a456-426614174000",
         "dbbbbbcc5870cf93f4564a4ee4d3c0abe81219f5d990c849ae975609d5d610c0"},
        // Non-ASCII secret (UTF-8 bytes are hashed), braces and upper case.
        {"s\xC3\xA9"
         "cret",
         "{00112233-4455-6677-8899-AABBCCDDEEFF}",
         "277b092c0a247d6c1494fb492fe64133c832954cf45bee4262e9aedffd43a880"},
    };
    for (const auto& c : cases) {
        Authenticator authenticator(c.secret);
        const auto uuid = Authenticator::parseUuid(c.challenge);
        EXPECT_EQ(authenticator.answer(uuid), c.answer) << c.challenge;
        // The keyed state is reused: a second answer is the same, not a continuation.
        EXPECT_EQ(authenticator.answer(uuid), c.answer) << c.challenge;
    }
}

TEST(AuthenticatorTest, UuidTextForms) {
    const Authenticator::Uuid expected{0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3,
                                       0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
    for (const char* text :
         {"123e4567-e89b-12d3-a456-426614174000", "123E4567E89B12D3A456426614174000",
          "urn:uuid:123e4567-e89b-12d3-a456-426614174000",
          "{123e4567-e89b-12d3-a456-426614174000}"}) {
        EXPECT_EQ(Authenticator::parseUuid(text), expected) << text;
    }
    for (const char* text :
         {"", "not-a-uuid", "123e4567-e89b-12d3-a456-42661417400",
          "123e4567-e89b-12d3-a456-4266141740000", "123e4567-e89b-12d3-a456-42661417400g"}) {
        EXPECT_THROW(Authenticator::parseUuid(text), ValueError) << text;
    }
}

}  // namespace
}  // namespace pwg
