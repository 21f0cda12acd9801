#include "bases/Tunnel/ConnectTo.hpp"

#include <gtest/gtest.h>

namespace pwg {
namespace {

TEST(ConnectToTest, ResolvesLikeCurl) {
    const auto entries = parseConnectTo(
        " 0.tunnel.test:443:127.0.0.1:40001 , bad-entry, tunnel.test::localhost:40002,"
        "::[::1]:40003, x:99999:y:1 ");
    ASSERT_EQ(entries.size(), 3u);  // the two malformed entries are skipped
    const struct {
        const char* host;
        std::uint16_t port;
        const char* expectedHost;
        std::uint16_t expectedPort;
    } cases[] = {
        {"0.tunnel.test", 443, "127.0.0.1", 40001},
        {"0.TUNNEL.test", 443, "127.0.0.1", 40001},  // names compare without case
        {"0.tunnel.test", 80, "::1", 40003},         // no port match: the catch-all entry
        {"tunnel.test", 8443, "localhost", 40002},   // empty port: any port
        {"other.test", 443, "::1", 40003},
    };
    for (const auto& c : cases) {
        const auto target = resolveConnectTo(entries, c.host, c.port);
        EXPECT_EQ(target.host, c.expectedHost) << c.host << ":" << c.port;
        EXPECT_EQ(target.port, c.expectedPort) << c.host << ":" << c.port;
    }
}

TEST(ConnectToTest, EmptyTargetsKeepTheOriginal) {
    const auto entries = parseConnectTo("a.test:443::8443,b.test:443:c.test:");
    ASSERT_EQ(entries.size(), 2u);
    const auto a = resolveConnectTo(entries, "a.test", 443);
    EXPECT_EQ(a.host, "a.test");
    EXPECT_EQ(a.port, 8443);
    const auto b = resolveConnectTo(entries, "b.test", 443);
    EXPECT_EQ(b.host, "c.test");
    EXPECT_EQ(b.port, 443);
    const auto none = resolveConnectTo(entries, "d.test", 443);
    EXPECT_EQ(none.host, "d.test");
    EXPECT_EQ(none.port, 443);
}

}  // namespace
}  // namespace pwg
