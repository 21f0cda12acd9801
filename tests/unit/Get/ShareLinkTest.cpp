// What `pwg get` makes of the link it is given: the key in the fragment is
// never part of an address asked for, and a broken key or a password in the
// link is refused before anything is fetched.
#include "core/Get/ShareLink.hpp"

#include <gtest/gtest.h>

#include "bases/Kernel/Errors.hpp"

namespace pwg::get {
namespace {

TEST(ShareLinkTest, KeyTextRoundTripsAndRefusesAnythingElse) {
    const ShareKey key = ShareKey::generate();
    EXPECT_EQ(shareKeyText(key).size(), 22u);
    EXPECT_EQ(shareKeyText(shareKeyFromText(shareKeyText(key))), shareKeyText(key));
    EXPECT_NE(shareKeyText(ShareKey::generate()), shareKeyText(key));
    // padding, the standard alphabet, non-canonical last bits, a key too short or too long
    for (const char* bad : {"", "abc", "yqdlZ-tYemfogSmv7Ws5PQ=", "yqdlZ+tYemfogSmv7Ws5PQ",
                            "yqdlZ-tYemfogSmv7Ws5PR", "yqdlZ-tYemfogSmv7Ws5PQAA"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(shareKeyFromText(bad), ValueError);
    }
}

TEST(ShareLinkTest, TheFragmentNeverReachesTheAddresses) {
    const ShareLink link =
        ShareLink::parse("https://bob@host.example/ab12/?t=1#yqdlZ-tYemfogSmv7Ws5PQ");
    EXPECT_EQ(link.url, "https://host.example/ab12/?t=1");
    EXPECT_EQ(link.infoUrl, "https://host.example/ab12/info?t=1");
    EXPECT_EQ(link.user, "bob");
    ASSERT_TRUE(link.key);
    EXPECT_EQ(shareKeyText(*link.key), "yqdlZ-tYemfogSmv7Ws5PQ");
    EXPECT_FALSE(ShareLink::parse("http://127.0.0.1:8080/ab12#").key);

    for (const char* bad :
         {"host.example/ab12", "ftp://host.example/ab12", "https://bob:secret@host.example/ab12",
          "https://host.example/ab12#yqdlZ-tYemfogSmv7Ws5"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(ShareLink::parse(bad), ValueError);
    }
}

}  // namespace
}  // namespace pwg::get
