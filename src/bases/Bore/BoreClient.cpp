#include "bases/Bore/BoreClient.hpp"

#include <openssl/opensslv.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <boost/version.hpp>

#include "bases/Bore/Authenticator.hpp"
#include "bases/Bore/DelimitedStream.hpp"
#include "bases/Bore/detail/LogText.hpp"
#include "bases/Bore/detail/Timeout.hpp"
#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Logger.hpp"
#include "bases/Kernel/Platform.hpp"

namespace asio = boost::asio;

namespace pwg {

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// "Type: message" for the log, without the wrapper type Boost throws and with
// the plain text of a system error.
std::string describeFailure(const std::exception& e) {
    std::string type = describeException(e);
    type = type.substr(0, type.size() - std::string(e.what()).size() - 2);
    if (type.rfind("boost::wrapexcept<", 0) == 0) type = type.substr(18, type.size() - 19);
    if (const auto* system = dynamic_cast<const boost::system::system_error*>(&e))
        return type + ": " + system->code().message();
    return type + ": " + e.what();
}

std::string failureText(const std::exception& e) {
    if (const auto* system = dynamic_cast<const boost::system::system_error*>(&e))
        return system->code().message();
    return e.what();
}

bool isCancellation(const std::exception& e) {
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system && system->code() == asio::error::operation_aborted;
}

std::string runtimeVersion() {
    std::string boost = BOOST_LIB_VERSION;
    for (char& c : boost) {
        if (c == '_') c = '.';
    }
    return std::string("C++ ") + std::to_string(__cplusplus) + " (GCC " + __VERSION__ +
           "), Boost " + boost + ", " + OPENSSL_VERSION_TEXT;
}

// A live task of the client: a data-connection handler or a relay pipe.
struct RunningTask {
    RunningTask(asio::any_io_executor executor, std::string name)
        : name(std::move(name)), finishedTimer(std::move(executor)) {
        finishedTimer.expires_at(asio::steady_timer::time_point::max());
    }
    std::string name;
    asio::cancellation_signal cancel;
    bool finished = false;
    asio::steady_timer finishedTimer;  // cancelled when the task finishes

    // Returns when the task has finished, or when the waiter itself is cancelled.
    asio::awaitable<void> wait() {
        if (!finished) co_await finishedTimer.async_wait(use_tuple);
    }
};

std::string payloadText(const nlohmann::json& payload) {
    return detail::logText(payload.is_string() ? payload.get<std::string>() : payload.dump());
}

std::string secondsText(std::chrono::milliseconds duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(duration.count()) / 1000.0);
    return text;
}

asio::awaitable<void> closeQuietly(std::shared_ptr<DelimitedStream> connection) {
    try {
        co_await connection->close();
    } catch (const std::exception&) {
    }
}

// How registering the tunnel with the server ended.
enum class Registration { REGISTERED, REFUSED, FAILED };

}  // namespace

struct BoreClient::Impl : std::enable_shared_from_this<Impl> {
    Logger logger = getLogger("Bore");
    std::string localhost;
    std::uint16_t localPort = 0;
    std::string remoteHost;
    std::uint16_t requestedPort = 0;
    std::optional<std::uint16_t> remotePort;
    std::unique_ptr<Authenticator> authenticator;
    std::shared_ptr<DelimitedStream> controlConnection;
    bool running = false;
    std::size_t bufferSize = DEFAULT_BUFFER_SIZE;
    std::set<std::shared_ptr<RunningTask>> runningTasks;
    std::string controlHost;
    std::uint16_t controlPort = HTTPS_PORT;
    Connector remoteConnector;
    Connector localConnector;
    // Ends a connect or listen that waits on the server when shutdown comes.
    asio::cancellation_signal serverWait;
    bool shutDown = false;
    // Set when the listen loop ended because the control connection died.
    bool connectionLost = false;
    // What the last failed registration ran into, for the log and messages.
    std::string lastFailure;
    // Heartbeats on the current control connection: once the server has shown
    // that it sends them, a silence of several heartbeat gaps means that the
    // connection is dead even though it was never closed.
    std::chrono::steady_clock::time_point registeredAt{};
    std::optional<std::chrono::steady_clock::time_point> lastHeartbeat;
    std::chrono::steady_clock::duration longestHeartbeatGap{};

    // How long the control connection may stay silent; absent while no
    // heartbeat has been seen on it.
    std::optional<std::chrono::milliseconds> silenceLimit() const {
        if (!lastHeartbeat) return std::nullopt;
        return std::max<std::chrono::milliseconds>(
            MIN_SILENCE_LIMIT, std::chrono::duration_cast<std::chrono::milliseconds>(
                                   longestHeartbeatGap * SILENCE_FACTOR));
    }

    void noteHeartbeat() {
        const auto now = std::chrono::steady_clock::now();
        longestHeartbeatGap =
            std::max(longestHeartbeatGap, now - lastHeartbeat.value_or(registeredAt));
        lastHeartbeat = now;
    }

    std::optional<std::string> tunnelURL() const {
        if (!remotePort) return std::nullopt;
        return "https://" + std::to_string(*remotePort) + "." + remoteHost + "/";
    }

    void addRunningTask(const std::shared_ptr<RunningTask>& task) { runningTasks.insert(task); }
    void removeRunningTask(const std::shared_ptr<RunningTask>& task) { runningTasks.erase(task); }

    // Runs `body` as a task of the client; it leaves runningTasks when done.
    std::shared_ptr<RunningTask> spawnTask(asio::any_io_executor executor, std::string name,
                                           asio::awaitable<void> body) {
        auto task = std::make_shared<RunningTask>(executor, std::move(name));
        addRunningTask(task);
        asio::co_spawn(
            executor, std::move(body),
            asio::bind_cancellation_slot(
                task->cancel.slot(), [self = shared_from_this(), task](std::exception_ptr failure) {
                    if (failure) {
                        try {
                            std::rethrow_exception(failure);
                        } catch (const std::exception& e) {
                            self->logger.debug(task->name + " failed: " + e.what());
                        } catch (...) {
                        }
                    }
                    task->finished = true;
                    task->finishedTimer.cancel();
                    self->removeRunningTask(task);
                }));
        return task;
    }

    // A connection opened within `limit`; TimeoutError when it takes longer.
    asio::awaitable<std::unique_ptr<ByteStream>> open(
        const Connector& connector, const std::string& host, std::uint16_t port,
        std::chrono::milliseconds limit = NETWORK_TIMEOUT) {
        co_return co_await detail::withTimeout(
            connector(host, port), limit, "Connect timed-out after " + secondsText(limit) + "s");
    }

    asio::awaitable<void> authenticate(DelimitedStream& stream,
                                       std::chrono::milliseconds limit = NETWORK_TIMEOUT) {
        auto message = co_await stream.recvWithTimeout(limit);
        if (!message)
            throw ConnectionError("Expected authentication challenge, but no response received");
        if (messageName(*message) != "Challenge" || !message->is_object())
            throw ConnectionError("Expected authentication challenge, but received: " +
                                  detail::logText(message->dump()));
        const auto payload = messagePayload(*message);
        Authenticator::Uuid challenge{};
        try {
            challenge = Authenticator::parseUuid(payload.is_string() ? payload.get<std::string>()
                                                                     : payload.dump());
        } catch (const ValueError& e) {
            throw ConnectionError(std::string("Invalid UUID format in challenge: ") +
                                  detail::logText(e.what()));
        }
        nlohmann::ordered_json answer;
        answer["Authenticate"] = authenticator->answer(challenge);
        co_await stream.send(answer);
    }

    // Steps 3-6 of connecting, after the TLS connection is up.
    asio::awaitable<Registration> registerTunnel(std::unique_ptr<ByteStream> connection,
                                                 std::chrono::milliseconds limit) {
        controlConnection = std::make_shared<DelimitedStream>(std::move(connection),
                                                              co_await asio::this_coro::executor);
        if (authenticator) {
            logger.info("Waiting for authentication challenge…");
            co_await authenticate(*controlConnection, limit);
            logger.info("Authentication OK");
        }
        nlohmann::ordered_json hello;
        hello["Hello"] = requestedPort;
        co_await controlConnection->send(hello);
        while (true) {
            auto message = co_await controlConnection->recvWithTimeout(limit);
            if (!message) {
                logger.error("Server closed connection unexpectedly");
                lastFailure = "the server closed the connection";
                co_return Registration::FAILED;
            }
            const auto name = messageName(*message);
            const auto payload = messagePayload(*message);
            if (name == "Hello" && message->is_object()) {
                if (!payload.is_number_integer() || payload.get<std::int64_t>() < 0 ||
                    payload.get<std::int64_t>() > 65535)
                    throw ValueError("Invalid port in Hello: " + payload.dump());
                remotePort = static_cast<std::uint16_t>(payload.get<std::int64_t>());
                registeredAt = std::chrono::steady_clock::now();
                lastHeartbeat.reset();
                longestHeartbeatGap = {};
                logger.info("Tunnel ready ⇒ " + *tunnelURL());
                co_return Registration::REGISTERED;
            }
            if (name == "Error" && message->is_object()) {
                const auto text = payloadText(payload);
                logger.error("Server error: " + text);
                lastFailure = "the server refused: " + text;
                co_return Registration::REFUSED;
            }
            logger.debug("Waiting for Hello, skipped: " + detail::logText(message->dump()));
        }
    }

    asio::awaitable<Registration> connectSteps(std::chrono::milliseconds limit) {
        logger.info("Connecting to " + controlHost + ":" + std::to_string(controlPort) + "…");
        std::unique_ptr<ByteStream> connection;
        try {
            connection = co_await open(remoteConnector, controlHost, controlPort, limit);
        } catch (const TimeoutError&) {
            logger.error("Connect timed-out after " + secondsText(limit) + "s");
            lastFailure = "no connection within " + secondsText(limit) + " seconds";
            co_return Registration::FAILED;
        } catch (const std::exception& e) {
            logger.error("TCP connect failed: " + describeFailure(e));
            lastFailure = failureText(e);
            co_return Registration::FAILED;
        }
        try {
            co_return co_await registerTunnel(std::move(connection), limit);
        } catch (const std::exception& e) {
            logger.exception("connect() fatal error: " + failureText(e), e);
            lastFailure = failureText(e);
        }
        co_return Registration::FAILED;
    }

    asio::awaitable<void> pause(std::chrono::seconds duration) {
        asio::steady_timer timer(co_await asio::this_coro::executor, duration);
        co_await timer.async_wait(asio::use_awaitable);
    }

    asio::awaitable<void> listenLoop() {
        auto executor = co_await asio::this_coro::executor;
        while (running) {
            std::optional<nlohmann::json> message;
            bool cancelled = false;
            bool connectionError = false;
            bool failed = false;
            const auto silence = silenceLimit();
            try {
                // Two statements: GCC 12 miscompiles co_await inside "?:".
                if (silence)
                    message = co_await controlConnection->recvWithTimeout(*silence);
                else
                    message = co_await controlConnection->recv();
            } catch (const TimeoutError&) {
                logger.warning("No message from the server for " + secondsText(*silence) +
                               " seconds although it sends heartbeats: the control connection "
                               "is taken as lost");
                connectionLost = true;
                break;
            } catch (const boost::system::system_error& e) {
                cancelled = isCancellation(e);
                if (!cancelled) {
                    failed = connectionError = true;
                    logger.exception("Error in listen loop: " + describeFailure(e), e);
                }
            } catch (const std::exception& e) {
                failed = true;
                logger.exception("Error in listen loop: " + describeFailure(e), e);
            }
            if (cancelled) {
                logger.info("Listen task cancelled");
                break;
            }
            if (connectionError) {
                logger.error("Connection error, breaking listen loop");
                connectionLost = true;
                break;
            }
            if (failed) {
                try {
                    co_await pause(LISTEN_PAUSE);
                } catch (const std::exception&) {
                    logger.info("Listen task cancelled");
                    break;
                }
                continue;
            }
            if (!message) {
                logger.info("Control connection closed by server");
                connectionLost = true;
                break;
            }
            dispatch(executor, *message);
        }
    }

    void dispatch(const asio::any_io_executor& executor, const nlohmann::json& message) {
        const auto name = messageName(message);
        const auto payload = messagePayload(message);
        if (name == "Heartbeat") {
            logger.debug("Heartbeat received");
            noteHeartbeat();
        } else if (name == "Connection" && message.is_object()) {
            const auto id = payload.is_string() ? payload.get<std::string>() : payload.dump();
            logger.info("New connection request: " + detail::logText(id));
            spawnTask(executor, "connection-" + id, handleConnection(id));
        } else if (name == "Error" && message.is_object()) {
            logger.error("Server error: " + payloadText(payload));
        } else {
            logger.warning("Unexpected message: " + detail::logText(message.dump()));
        }
    }

    asio::awaitable<void> handleConnection(std::string id) {
        const std::string host = controlHost;
        const std::uint16_t port = controlPort;
        const std::string shownId = detail::logText(id);
        logger.info("Data-channel " + shownId + ": connecting to " + host + ":" +
                    std::to_string(port));
        std::shared_ptr<DelimitedStream> remote;
        try {
            remote = std::make_shared<DelimitedStream>(co_await open(remoteConnector, host, port),
                                                       co_await asio::this_coro::executor);
        } catch (const std::exception& e) {
            logger.error("Failed to open data channel " + shownId + ": " + failureText(e));
            co_return;
        }
        try {
            if (authenticator) co_await authenticate(*remote);
            nlohmann::ordered_json accept;
            accept["Accept"] = id;
            co_await remote->send(accept);
            logger.info("Sent Accept for " + shownId);

            std::unique_ptr<ByteStream> local;
            std::string localFailure;
            try {
                local = co_await open(localConnector, localhost, localPort);
            } catch (const std::exception& e) {
                localFailure = failureText(e);
            }
            if (!local) {
                logger.error("Local connect error: " + localFailure);
                co_await remote->close();
                co_return;
            }
            logger.info("Local service connected at " + localhost + ":" +
                        std::to_string(localPort));
            co_await proxyConnection(id, remote, std::shared_ptr<ByteStream>(std::move(local)));
            co_return;
        } catch (const std::exception& e) {
            if (!isCancellation(e))
                logger.exception("Error handling connection " + shownId + ": " + failureText(e), e);
        }
        co_await remote->close();
    }

    asio::awaitable<void> proxyConnection(const std::string& id,
                                          std::shared_ptr<DelimitedStream> remote,
                                          std::shared_ptr<ByteStream> local) {
        auto executor = co_await asio::this_coro::executor;
        // Whatever the server sent after the last frame already belongs to the visitor.
        auto early = remote->takeBuffered();
        auto inbound =
            spawnTask(executor, "remote→local-" + id,
                      pipe("remote→local-" + id, remote->connection(), local, std::move(early)));
        auto outbound = spawnTask(executor, "local→remote-" + id,
                                  pipe("local→remote-" + id, local, remote->connection(), {}));
        co_await inbound->wait();
        co_await outbound->wait();
        logger.debug("Connection " + id + " closed");
    }

    // Moves bytes from `source` to `destination` until either fails or the
    // source ends, then closes the destination, so the end of either side of
    // a pair ends both.
    asio::awaitable<void> pipe(std::string name, std::shared_ptr<ByteStream> source,
                               std::shared_ptr<ByteStream> destination, std::string early) {
        std::vector<char> buffer(bufferSize);
        std::uint64_t total = 0;
        try {
            bool open = true;
            if (!early.empty()) {
                auto [error, n] = co_await destination->write(asio::buffer(early));
                if (error) {
                    logger.debug(name + ": write failed: " + error.message());
                    open = false;
                }
                total += n;
            }
            while (open) {
                auto [readError, n] = co_await source->readSome(asio::buffer(buffer));
                if (readError) {
                    if (readError != asio::error::eof)
                        logger.debug(name + ": read failed: " + readError.message());
                    break;
                }
                auto [writeError, written] =
                    co_await destination->write(asio::buffer(buffer.data(), n));
                total += written;
                if (writeError) {
                    logger.debug(name + ": write failed: " + writeError.message());
                    break;
                }
            }
        } catch (const std::exception& e) {
            logger.debug(name + ": " + e.what());
        }
        logger.debug(name + ": " + std::to_string(total) + " bytes relayed");
        co_await destination->close();
    }

    asio::awaitable<void> shutdown() {
        logger.info("Shutting down...");
        running = false;
        shutDown = true;
        serverWait.emit(asio::cancellation_type::terminal);
        if (runningTasks.empty()) {
            logger.info("No running tasks to cancel.");
            co_return;
        }
        logger.info("Cancelling " + std::to_string(runningTasks.size()) + " running tasks...");
        const std::vector<std::shared_ptr<RunningTask>> tasks(runningTasks.begin(),
                                                              runningTasks.end());
        for (const auto& task : tasks) task->cancel.emit(asio::cancellation_type::terminal);
        for (const auto& task : tasks) co_await task->wait();
        logger.info("All tasks have been cancelled and cleaned up.");
    }
};

BoreClient::BoreClient(std::string localhost, std::uint16_t localPort, std::string remoteHost,
                       std::uint16_t remotePort, std::optional<std::string> secret,
                       std::size_t bufferSize, Connector remoteConnector, Connector localConnector)
    : impl_(std::make_shared<Impl>()) {
    auto& impl = *impl_;
    impl.localhost = std::move(localhost);
    impl.localPort = localPort;
    impl.remoteHost = std::move(remoteHost);
    impl.requestedPort = remotePort;
    impl.bufferSize = bufferSize == 0 ? DEFAULT_BUFFER_SIZE : bufferSize;
    impl.controlHost = "0." + impl.remoteHost;
    impl.remoteConnector = remoteConnector ? std::move(remoteConnector) : tlsConnector();
    impl.localConnector = localConnector ? std::move(localConnector) : tcpConnector();

    if (!secret || secret->empty()) {
        const char* fromEnvironment = std::getenv("BORE_SECRET");
        if (fromEnvironment && *fromEnvironment) secret = fromEnvironment;
    }
    if (secret && !secret->empty()) {
        impl.authenticator = std::make_unique<Authenticator>(*secret);
    } else {
        impl.logger.warning("No secret provided and BORE_SECRET environment variable not set");
    }

    const auto system = systemInfo();
    impl.logger.info(
        "Starting bore client with arguments: \n"
        "  Local port: " +
        std::to_string(impl.localPort) + "\n" + "  Local host: " + impl.localhost + "\n" +
        "  Remote server: " + impl.remoteHost + "\n" + "  Control host: " + impl.controlHost +
        "\n" + "  Control port: " + std::to_string(impl.controlPort) + "\n" +
        "  Requested port: " + std::to_string(impl.requestedPort) + "\n" +
        "  Using HTTPS mode: Always (forced for security)\n" +
        "  Secret provided: " + (impl.authenticator ? "Yes" : "No") + "\n" + "  Buffer size: " +
        std::to_string(impl.bufferSize) + "\n" + "  Runtime version: " + runtimeVersion() + "\n" +
        "  Operating system: " + system.system + " " + system.release);
}

BoreClient::~BoreClient() = default;

asio::awaitable<bool> BoreClient::connect() {
    auto executor = co_await asio::this_coro::executor;
    // Run apart, so that shutdown can end a connect that waits on the server.
    co_return co_await asio::co_spawn(
        executor, impl_->connectSteps(NETWORK_TIMEOUT),
        asio::bind_cancellation_slot(impl_->serverWait.slot(), asio::use_awaitable)) ==
        Registration::REGISTERED;
}

asio::awaitable<ReconnectResult> BoreClient::reconnect(bool sameAddress,
                                                       std::chrono::milliseconds limit) {
    using Outcome = ReconnectResult::Outcome;
    auto& impl = *impl_;
    if (impl.shutDown) co_return ReconnectResult{Outcome::STOPPED, "the tunnel was shut down"};
    if (impl.controlConnection) {
        co_await impl.controlConnection->close();
        impl.controlConnection.reset();
    }
    impl.requestedPort = sameAddress && impl.remotePort ? *impl.remotePort : 0;
    impl.logger.info("Registering the tunnel again, asking for port " +
                     std::to_string(impl.requestedPort));
    impl.lastFailure.clear();
    Registration registration = Registration::FAILED;
    try {
        // Bounded as a whole: a server that answers each step slowly must
        // not hold one attempt for several limits.
        registration = co_await asio::co_spawn(
            co_await asio::this_coro::executor,
            detail::withTimeout(impl.connectSteps(limit), limit, "no answer in time"),
            asio::bind_cancellation_slot(impl.serverWait.slot(), asio::use_awaitable));
    } catch (const TimeoutError&) {
        impl.lastFailure = "no answer within " + secondsText(limit) + " seconds";
    } catch (const std::exception& e) {
        if (!isCancellation(e)) throw;
    }
    if (impl.shutDown) co_return ReconnectResult{Outcome::STOPPED, "the tunnel was shut down"};
    switch (registration) {
        case Registration::REGISTERED:
            co_return ReconnectResult{Outcome::CONNECTED, {}};
        case Registration::REFUSED:
            co_return ReconnectResult{Outcome::REFUSED, impl.lastFailure};
        case Registration::FAILED:
            break;
    }
    co_return ReconnectResult{Outcome::FAILED, impl.lastFailure};
}

asio::awaitable<void> BoreClient::listen() {
    auto& impl = *impl_;
    impl.running = true;
    impl.connectionLost = false;
    impl.logger.info("Starting to listen for incoming connections");
    if (impl.controlConnection) {
        try {
            co_await asio::co_spawn(
                co_await asio::this_coro::executor, impl.listenLoop(),
                asio::bind_cancellation_slot(impl.serverWait.slot(), asio::use_awaitable));
        } catch (const std::exception& e) {
            if (isCancellation(e))
                impl.logger.info("Listen task cancelled");
            else
                impl.logger.exception("Error in listen loop: " + describeFailure(e), e);
        }
    }
    impl.running = false;
    if (impl.connectionLost && impl.controlConnection) {
        // Nobody is left to answer a polite close: close in the background,
        // so the loss is acted on at once.
        asio::co_spawn(co_await asio::this_coro::executor,
                       closeQuietly(std::move(impl.controlConnection)), asio::detached);
    } else if (impl.controlConnection) {
        try {
            co_await impl.controlConnection->close();
        } catch (const std::exception& e) {
            impl.logger.debug("Error closing control connection: " + std::string(e.what()));
        }
    }
    impl.logger.info("Client stopped");
}

void BoreClient::stop() {
    impl_->running = false;
}

asio::awaitable<void> BoreClient::shutdown() {
    co_await impl_->shutdown();
}

std::optional<std::string> BoreClient::getTunnelURL() const {
    return impl_->tunnelURL();
}

std::optional<std::uint16_t> BoreClient::remotePort() const {
    return impl_->remotePort;
}

bool BoreClient::running() const {
    return impl_->running;
}

std::size_t BoreClient::runningTaskCount() const {
    return impl_->runningTasks.size();
}

const std::string& BoreClient::controlHost() const {
    return impl_->controlHost;
}

}  // namespace pwg
