#pragma once
// One connection to a bore server seen as a stream of messages: JSON texts,
// each followed by one zero byte. Frame reads are serialised by an
// asynchronous lock, so two readers of one stream never interleave.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bases/Bore/ByteStream.hpp"
#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Logger.hpp"

namespace pwg {

// A frame longer than MAX_FRAME_LENGTH. The stream has dropped it (or is
// dropping the rest of it), so the next receive reads the frame after it.
class FrameError : public ValueError {
  public:
    using ValueError::ValueError;
};

class DelimitedStream {
  public:
    static constexpr std::size_t MAX_FRAME_LENGTH = 256;
    static constexpr std::size_t READ_SIZE = 1024;
    static constexpr std::chrono::seconds DEFAULT_TIMEOUT{60};

    DelimitedStream(std::shared_ptr<ByteStream> connection, boost::asio::any_io_executor executor);
    ~DelimitedStream();
    DelimitedStream(const DelimitedStream&) = delete;
    DelimitedStream& operator=(const DelimitedStream&) = delete;

    // Writes the message and its delimiter and waits until the connection has
    // taken them. Fails with boost::system::system_error.
    boost::asio::awaitable<void> send(const nlohmann::ordered_json& message);

    // The next message, or absent at the end of the stream (a message that is
    // empty, zero, false or null counts as the end too). Fails with FrameError,
    // JsonDecodeError (the bad frame is consumed) or system_error.
    boost::asio::awaitable<std::optional<nlohmann::json>> recv();

    // recv() bounded in time; TimeoutError "Timed out waiting for response
    // after {t} seconds" when no whole message arrives.
    boost::asio::awaitable<std::optional<nlohmann::json>> recvWithTimeout(
        std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

    // Bytes received after the last frame, handed over once the connection
    // stops carrying frames.
    std::string takeBuffered();

    const std::shared_ptr<ByteStream>& connection() const { return connection_; }
    boost::asio::awaitable<void> close();

  private:
    struct Lock;
    boost::asio::awaitable<std::optional<std::string>> readFrame();
    [[noreturn]] void frameTooLong(std::size_t length);

    std::shared_ptr<ByteStream> connection_;
    std::unique_ptr<Lock> lock_;
    std::string readBuffer_;
    // Set after an over-long frame was reported while its end had not yet
    // arrived: everything up to the next delimiter belongs to it.
    bool discarding_ = false;
    Logger logger_;
};

// The name of a message: the member of a one-member object, or a bare string.
std::string messageName(const nlohmann::json& message);
// The payload of a one-member object; null otherwise.
nlohmann::json messagePayload(const nlohmann::json& message);

}  // namespace pwg
