#include "bases/Bore/DelimitedStream.hpp"

#include <cstdio>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "bases/Bore/detail/LogText.hpp"
#include "bases/Bore/detail/Timeout.hpp"
#include "bases/Utils/JsonWriter.hpp"

namespace asio = boost::asio;

namespace pwg {

// A one-slot channel: sending takes the lock (waiting while it is taken),
// receiving gives it back.
struct DelimitedStream::Lock {
    explicit Lock(asio::any_io_executor executor) : slot(std::move(executor), 1) {}
    asio::experimental::channel<void(boost::system::error_code)> slot;
};

namespace {

class LockHolder {
  public:
    explicit LockHolder(asio::experimental::channel<void(boost::system::error_code)>& slot)
        : slot_(slot) {}
    ~LockHolder() {
        slot_.try_receive([](boost::system::error_code) {});
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

  private:
    asio::experimental::channel<void(boost::system::error_code)>& slot_;
};

bool endsStream(const nlohmann::json& value) {
    if (value.is_null()) return true;
    if (value.is_boolean()) return !value.get<bool>();
    if (value.is_number()) return value == 0;
    if (value.is_string()) return value.get_ref<const std::string&>().empty();
    if (value.is_object() || value.is_array()) return value.empty();
    return false;
}

std::string secondsText(std::chrono::milliseconds timeout) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(timeout.count()) / 1000.0);
    return text;
}

}  // namespace

DelimitedStream::DelimitedStream(std::shared_ptr<ByteStream> connection,
                                 asio::any_io_executor executor)
    : connection_(std::move(connection)),
      lock_(std::make_unique<Lock>(std::move(executor))),
      logger_(getLogger("Bore")) {}

DelimitedStream::~DelimitedStream() = default;

asio::awaitable<void> DelimitedStream::send(const nlohmann::ordered_json& message) {
    std::string frame = toJsonText(message, JsonLayout::PYTHON_DEFAULT);
    frame.push_back('\0');
    auto [error, written] = co_await connection_->write(asio::buffer(frame));
    if (error) {
        logger_.error("Error sending message: " + error.message());
        throw boost::system::system_error(error);
    }
}

void DelimitedStream::frameTooLong(std::size_t length) {
    logger_.error("Frame too large: " + std::to_string(length) + " bytes");
    throw FrameError("Frame exceeded MAX_FRAME_LENGTH: " + std::to_string(length));
}

asio::awaitable<std::optional<std::string>> DelimitedStream::readFrame() {
    co_await lock_->slot.async_send(boost::system::error_code{}, asio::use_awaitable);
    LockHolder holder(lock_->slot);

    char chunk[READ_SIZE];
    while (true) {
        if (discarding_) {
            const auto end = readBuffer_.find('\0');
            if (end == std::string::npos) {
                readBuffer_.clear();
            } else {
                readBuffer_.erase(0, end + 1);
                discarding_ = false;
                continue;
            }
        } else {
            const auto end = readBuffer_.find('\0');
            if (end != std::string::npos) {
                if (end > MAX_FRAME_LENGTH) {
                    readBuffer_.erase(0, end + 1);
                    frameTooLong(end);
                }
                std::string frame = readBuffer_.substr(0, end);
                readBuffer_.erase(0, end + 1);
                co_return frame;
            }
            // No delimiter yet and already too long: report it now rather
            // than buffer whatever a misbehaving server keeps sending.
            if (readBuffer_.size() > MAX_FRAME_LENGTH) {
                const auto length = readBuffer_.size();
                readBuffer_.clear();
                discarding_ = true;
                frameTooLong(length);
            }
        }
        auto [error, n] = co_await connection_->readSome(asio::buffer(chunk));
        if (error == asio::error::eof) co_return std::nullopt;
        if (error) throw boost::system::system_error(error);
        readBuffer_.append(chunk, n);
    }
}

asio::awaitable<std::optional<nlohmann::json>> DelimitedStream::recv() {
    auto frame = co_await readFrame();
    if (!frame) co_return std::nullopt;
    nlohmann::json message;
    try {
        message = nlohmann::json::parse(*frame);
    } catch (const nlohmann::json::exception& e) {
        // Syntax errors, and numbers beyond a double's range (out_of_range).
        logger_.error("JSON decode error: " + detail::logText(e.what()));
        logger_.error("Raw frame: " + detail::logText(*frame));
        throw JsonDecodeError(e.what());
    }
    if (endsStream(message)) co_return std::nullopt;
    co_return message;
}

asio::awaitable<std::optional<nlohmann::json>> DelimitedStream::recvWithTimeout(
    std::chrono::milliseconds timeout) {
    co_return co_await detail::withTimeout(
        recv(), timeout,
        "Timed out waiting for response after " + secondsText(timeout) + " seconds");
}

std::string DelimitedStream::takeBuffered() {
    return std::exchange(readBuffer_, {});
}

asio::awaitable<void> DelimitedStream::close() {
    co_await connection_->close();
}

std::string messageName(const nlohmann::json& message) {
    if (message.is_string()) return message.get<std::string>();
    if (message.is_object() && message.size() == 1) return message.begin().key();
    return {};
}

nlohmann::json messagePayload(const nlohmann::json& message) {
    if (message.is_object() && message.size() == 1) return message.begin().value();
    return nullptr;
}

}  // namespace pwg
