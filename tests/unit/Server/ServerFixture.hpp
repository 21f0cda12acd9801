#pragma once
// A real download server on a loopback port with a fixture base directory,
// and a raw HTTP client that shows the answer byte for byte.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bases/Content/FileContent.hpp"
#include "bases/Server/Server.hpp"
#include "bases/Progress/SharePrinter.hpp"
#include "bases/Settings/SettingsGetter.hpp"
#include "support/TestEnvironment.hpp"

namespace pwg::test {

inline constexpr const char* UID = "Ab3dE6gH";
inline constexpr const char* SECRET_MARKER = "SECRET-OUTSIDE-STATIC";

inline const std::string PAGE_TEMPLATE =
    "<html><a href=\"/uid=****/download\">{{file_name}}</a> {{file_size}} {{file_name}}\n"
    "<script>const DEBUG = false;\nconst DISABLE_WEBRTC = false;\n"
    "const SERVER_DEBUG = false;\nconst SHARE_STATE = \"ready\";\n</script></html>";

struct Response {
    std::string raw;
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    int status() const {
        const auto blank = statusLine.find(' ');
        return blank == std::string::npos ? 0 : std::stoi(statusLine.substr(blank + 1, 3));
    }
    std::vector<std::string> headerNames() const {
        std::vector<std::string> names;
        for (const auto& header : headers) names.push_back(header.first);
        return names;
    }
    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [key, value] : headers)
            if (key == name) return value;
        return std::nullopt;
    }
};

inline Response parseResponse(std::string raw) {
    Response response;
    response.raw = raw;
    const auto headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos) return response;
    std::string head = raw.substr(0, headEnd);
    response.body = raw.substr(headEnd + 4);
    std::size_t pos = head.find("\r\n");
    response.statusLine = head.substr(0, pos);
    while (pos != std::string::npos) {
        const auto next = head.find("\r\n", pos + 2);
        const auto line =
            head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        const auto colon = line.find(": ");
        if (colon != std::string::npos)
            response.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        pos = next;
    }
    return response;
}

inline int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    timeval limit{20, 0};  // a server that never answers fails the test, not the run
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// Sends the bytes as they are and reads until the server closes.
inline Response roundTrip(std::uint16_t port, const std::string& request) {
    const int fd = connectTo(port);
    if (fd < 0) return {};
    std::size_t sent = 0;
    while (sent < request.size()) {
        const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    // Nothing more comes: a request cut short ends at once instead of waiting.
    ::shutdown(fd, SHUT_WR);
    std::string raw;
    char buffer[65536];
    while (true) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return parseResponse(std::move(raw));
}

inline std::string requestText(const std::string& method, const std::string& target,
                               const std::vector<std::string>& headers = {},
                               const std::string& body = {}) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& header : headers) text += header + "\r\n";
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

inline std::string patternBytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + i / 251) & 0xFF);
    return bytes;
}

// Base directory with the page template, an image and a sub-folder in
// "static", a file beside "static" that must never be served, and the
// shared file in a folder of its own.
class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base = dir.path() / "base";
        writeFile(base / "static" / "index.html", PAGE_TEMPLATE);
        writeFile(base / "static" / "Logo.png", "\x89PNG-logo-bytes");
        writeFile(base / "static" / "sub" / "inner.txt", "inner");
        writeFile(base / "secret.txt", SECRET_MARKER);
        std::filesystem::create_symlink(base / "secret.txt", base / "static" / "link.txt");
        sharedContent = patternBytes(5000);
        writeFile(dir.path() / "share" / fileName, sharedContent);
        SettingsGetter::instance(ExecutionMode::DEVELOPMENT, base);
    }

    void TearDown() override { stopServer(); }

    // The fixture's share: its file, id and folder, the page's switches
    // as the environment sets them now.
    ServerOptions options() const {
        return {.content = FileContent::open(dir.path() / "share" / fileName),
                .uid = UID,
                .domain = "1234.tunnel.example",
                .staticFolder = base / "static",
                .pageSwitches = PageSwitches::fromEnvironment()};
    }

    void startServer(ServerOptions serverOptions) {
        server = createServer(std::move(serverOptions));
        // The sharer's lines, as the command line prints them.
        server->transfers().setObserver(
            std::make_shared<SharePrinter>(SharePrinterOptions{.useBars = true}));
        port = server->port();
        serving = std::async(std::launch::async, [s = server] { s->start(); });
    }

    void startServer(HandlerClass handlerClass = handlerClassOf<DownloadHandler>(),
                     int maxDownloads = 0, int timeout = 0,
                     std::optional<std::string> authUser = std::nullopt,
                     std::optional<std::string> authPassword = std::nullopt,
                     bool enableWebRTC = true) {
        ServerOptions serverOptions = options();
        serverOptions.handlerClass = std::move(handlerClass);
        serverOptions.maxDownloads = maxDownloads;
        serverOptions.timeout = timeout;
        serverOptions.authUser = std::move(authUser);
        serverOptions.authPassword = std::move(authPassword);
        serverOptions.enableWebRTC = enableWebRTC;
        startServer(std::move(serverOptions));
    }

    // Waits (bounded) until `count` downloads were counted; a download
    // counts the moment its last byte is sent, which may be a moment after
    // the client's call returned.
    bool waitForDownloads(int count, std::chrono::seconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (server->downloadCount() < count) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return server->downloadCount() == count;
    }

    // Waits (bounded) until start() has returned; rethrows what it raised.
    bool waitForStop(std::chrono::seconds limit = std::chrono::seconds(15)) {
        if (!serving.valid()) return true;
        if (serving.wait_for(limit) != std::future_status::ready) return false;
        auto done = std::move(serving);
        done.get();
        return true;
    }

    void stopServer() {
        if (!server) return;
        server->shutdown();
        if (serving.valid()) serving.wait();
    }

    Response get(const std::string& target, const std::vector<std::string>& headers = {}) {
        return roundTrip(port, requestText("GET", target, headers));
    }

    // Offers made by these servers name no STUN server: tests never reach a public host.
    ScopedEnv noStun{"PWG_STUN_SERVERS", ""};
    TempDir dir;
    std::filesystem::path base;
    std::string fileName = "report 2024 ü.bin";
    std::string sharedContent;
    std::shared_ptr<Server> server;
    std::uint16_t port = 0;
    std::future<void> serving;
};

}  // namespace pwg::test
