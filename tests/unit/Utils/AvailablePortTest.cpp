#include "bases/Utils/AvailablePort.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bases/Kernel/Errors.hpp"

namespace pwg {
namespace {

// A listening socket on 127.0.0.1 with a port the system picked.
class HeldPort {
  public:
    HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 1) != 0) {
            ADD_FAILURE() << "cannot hold a loopback port";
        }
        socklen_t length = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
    }
    ~HeldPort() { ::close(fd_); }
    int port() const { return port_; }

  private:
    int fd_;
    int port_ = 0;
};

TEST(AvailablePortTest, ATakenPortFailsWithItsNumber) {
    HeldPort held;
    try {
        getAvailablePort(held.port());
        FAIL() << "a held port was answered";
    } catch (const UserError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Port " + std::to_string(held.port()) + " is already in use or not available");
    }
}

TEST(AvailablePortTest, AnOutOfRangePortIsNotAvailable) {
    for (int port : {-1, 65536}) {
        EXPECT_THROW(getAvailablePort(port), UserError) << port;
    }
}

TEST(AvailablePortTest, AFreePortIsAnsweredAndCanBeBound) {
    for (std::optional<int> request : {std::optional<int>{}, std::optional<int>{0}}) {
        const int port = getAvailablePort(request);
        EXPECT_GT(port, 0);
        EXPECT_LE(port, 65535);
        // The socket was closed: the port is free for the server to take.
        EXPECT_EQ(getAvailablePort(port), port);
    }
}

}  // namespace
}  // namespace pwg
