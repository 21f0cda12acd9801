#include "bases/Tunnel/TunnelSecret.hpp"

#include <gtest/gtest.h>

#include "bases/Tunnel/TunnelSettings.hpp"
#include "support/TestEnvironment.hpp"

namespace pwg {
namespace {

TEST(TunnelSecretTest, DecryptXorKeepsLengthAndUndoesItself) {
    const std::string key = "Pw9#kT2vQx!m7Lr$zB4nJ8^sD1fH6&gY3cW5*eK0aU(iO-pV+q";
    ASSERT_EQ(key.size(), 50u);
    for (const std::string& text :
         {std::string(""), std::string("a"), std::string(49, 'z'), std::string(50, 'z'),
          std::string(51, '!'), std::string(137, 'Q')}) {
        const auto scrambled = decryptXOR(text, key);
        EXPECT_EQ(scrambled.size(), text.size()) << text.size();
        EXPECT_EQ(decryptXOR(scrambled, key), text) << text.size();
    }
    // Each byte pairs with the key's byte at the same position, the key repeating.
    EXPECT_EQ(decryptXOR(std::string(1, 'P'), key), std::string(1, '\0'));
    EXPECT_EQ(decryptXOR(std::string(51, '\0'), key), key + "P");
}

TEST(TunnelSecretTest, ResultCodesAbove127AreWrittenAsUtf8) {
    // 0xE9 ('é' as one character) needs a key byte to pair with: "é" is two
    // UTF-8 bytes, C3 A9, paired with "ab": C3^61=A2, A9^62=CB.
    EXPECT_EQ(decryptXOR("\xC3\xA9", "ab" + std::string(48, 'k')), "\xC2\xA2\xC3\x8B");
}

TEST(TunnelSecretTest, BuiltInSecretUnscramblesToThirtyPrintableCharacters) {
    test::ScopedEnv plain("PWG_TUNNEL_SECRET", std::nullopt);
    test::ScopedEnv key("PWG_TUNNEL_SECRET_KEY", std::nullopt);
    const auto secret = builtinTunnelSecret();
    EXPECT_EQ(secret.size(), 30u);
    for (const char c : secret) EXPECT_TRUE(c > 32 && c < 127) << static_cast<int>(c);
    EXPECT_EQ(std::string(BUILTIN_TUNNEL_SECRET.value()).size(), 30u)
        << "the scrambled form must not contain a zero byte";
    EXPECT_EQ(std::string(TUNNEL_SECRET_KEY.value()).size(), 50u);
}

TEST(TunnelSecretTest, PlainSecretFromTheEnvironmentIsUsedAsGiven) {
    test::ScopedEnv plain("PWG_TUNNEL_SECRET", "my-own-bore-secret");
    EXPECT_EQ(builtinTunnelSecret(), "my-own-bore-secret");
}

}  // namespace
}  // namespace pwg
