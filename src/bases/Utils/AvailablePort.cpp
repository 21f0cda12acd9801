#include "bases/Utils/AvailablePort.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "bases/Kernel/Errors.hpp"

namespace pwg {

namespace {

class Socket {
  public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

sockaddr_in address(in_addr_t host, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(host);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
}

bool bindTo(const Socket& socket, const sockaddr_in& addr) {
    return socket.fd() >= 0 &&
           ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

int getAvailablePort(std::optional<int> port) {
    if (port && *port != 0) {
        Socket socket;
        // No SO_REUSEADDR: the point is to find out whether someone holds the port.
        if (*port < 0 || *port > 65535 || !bindTo(socket, address(INADDR_LOOPBACK, *port))) {
            throw UserError("Port " + std::to_string(*port) +
                            " is already in use or not available");
        }
        return *port;
    }

    Socket socket;
    if (!bindTo(socket, address(INADDR_ANY, 0))) {
        throw OSError(std::string("Cannot find a free port: ") + std::strerror(errno));
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        throw OSError(std::string("Cannot find a free port: ") + std::strerror(errno));
    }
    return ntohs(bound.sin_port);
}

}  // namespace pwg
