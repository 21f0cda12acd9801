// Feeds arbitrary bytes, as a tunnel server might send them, to the bore
// client's frame reader: zero-delimited JSON frames arriving in chunks of a
// size the input chooses. Every frame is then read the way the client reads
// server messages (name, payload, the challenge's UUID, the texts it logs).
// Besides memory errors it checks that the reader never hands back more
// frames than the bytes could hold and always reaches the end of the stream,
// and that logged text stays within its limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "bases/Bore/Authenticator.hpp"
#include "bases/Bore/DelimitedStream.hpp"
#include "bases/Bore/detail/LogText.hpp"

namespace asio = boost::asio;
using namespace pwg;

namespace {

// The server's side of the connection: the input, in chunks of a fixed size.
class ScriptedStream : public ByteStream {
  public:
    ScriptedStream(std::string_view bytes, std::size_t chunk) : bytes_(bytes), chunk_(chunk) {}

    asio::awaitable<Result> readSome(asio::mutable_buffer buffer) override {
        if (bytes_.empty()) co_return Result{asio::error::eof, 0};
        const std::size_t n = std::min({chunk_, bytes_.size(), buffer.size()});
        std::memcpy(buffer.data(), bytes_.data(), n);
        bytes_.remove_prefix(n);
        co_return Result{{}, n};
    }
    asio::awaitable<Result> write(asio::const_buffer buffer) override {
        co_return Result{{}, buffer.size()};
    }
    asio::awaitable<void> close() override { co_return; }

  private:
    std::string_view bytes_;
    std::size_t chunk_;
};

// Text the client logs is cut near its limit whatever the bytes are: the
// limit, one escape or character, and the ellipsis.
void checkLogText(std::string_view text) {
    constexpr std::size_t limit = 300;
    if (detail::logText(text, limit).size() > limit + 16) std::abort();
}

// What the client reads from a message: its name and payload, the
// challenge's UUID, the port of a Hello, and the texts it logs.
void inspect(const nlohmann::json& message) {
    const std::string name = messageName(message);
    const nlohmann::json payload = messagePayload(message);
    const std::string payloadText = payload.is_string() ? payload.get<std::string>() : payload.dump();
    if (name == "Challenge") {
        try {
            (void)Authenticator::parseUuid(payloadText);
        } catch (const ValueError&) {
        }
    }
    if (name == "Hello" && payload.is_number_integer()) (void)payload.get<std::int64_t>();
    checkLogText(payloadText);
    checkLogText(message.dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = data[0] % 64 + 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    asio::io_context io;
    bool reachedEnd = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            DelimitedStream stream(std::make_shared<ScriptedStream>(bytes, chunk),
                                   io.get_executor());
            // Each answer of recv() consumes at least one byte (a delimiter).
            for (std::size_t answers = 0; answers <= bytes.size() + 1; ++answers) {
                try {
                    const auto message = co_await stream.recv();
                    if (!message) {
                        reachedEnd = true;
                        break;
                    }
                    inspect(*message);
                } catch (const FrameError&) {
                } catch (const JsonDecodeError&) {
                }
            }
        },
        asio::detached);
    io.run();
    if (!reachedEnd) std::abort();
    checkLogText(bytes);
    return 0;
}
