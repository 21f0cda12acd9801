/*
 * Tests BoreClient against a fake tunnel server and a local echo service, both listening on
 * loopback and driven by coroutines on a single io_context per test. FakeBoreServer receives the
 * client's control and data connections because PWG_CONNECT_TO maps the control host on port 443
 * to its listener; it plays the challenge, Hello, Connection and Accept exchanges. EchoService
 * stands in for the exposed service and counts connections that have ended. Each test spawns a
 * server script, drives connect, listen, reconnect or shutdown through runToEnd or runUntil, then
 * checks what each side received and the lines captured from the "Bore" logger.
 */
#include "bases/Bore/BoreClient.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/detached.hpp>
#include <boost/system/system_error.hpp>

#include "bases/Bore/Authenticator.hpp"
#include "bases/Bore/DelimitedStream.hpp"
#include "unit/Bore/BoreTestSupport.hpp"

namespace pwg {
namespace {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;

// Known to both the client and the fake server; the first test also checks that it never appears
// in any log line.
constexpr const char* SECRET = "test-secret-8c1f";
constexpr const char* SERVER_HOST = "tunnel.example.test";

// Builds the one-key object every bore message uses; message("Hello", 4711) dumps as
// {"Hello":4711}, and ordered_json keeps dumps comparable as exact text.
json message(const std::string& name, json payload) {
    json m;
    m[name] = std::move(payload);
    return m;
}

// The tunnel server side of the tests: plays the bore protocol over plain
// TCP on loopback; the client reaches it through PWG_CONNECT_TO, as a
// self-hosting user would point it at their own server.
class FakeBoreServer {
  public:
    // connectTo_ is built after listener_ because it needs that listener's port, and members are
    // initialised in declaration order.
    explicit FakeBoreServer(asio::io_context& context)
        : context_(context),
          listener_(context),
          connectTo_("PWG_CONNECT_TO", "0." + std::string(SERVER_HOST) +
                                           ":443:127.0.0.1:" + std::to_string(listener_.port())) {}

    // The next connection from the client, framed.
    asio::awaitable<std::shared_ptr<DelimitedStream>> accept() {
        // Control and data connections come through the same listener, so callers must accept them
        // in the order the client opens them.
        auto socket = co_await listener_.accept();
        co_return std::make_shared<DelimitedStream>(socket, context_.get_executor());
    }

    // Challenges the client and checks its answer, as a server with a secret does.
    asio::awaitable<void> challenge(DelimitedStream& stream, const std::string& secret = SECRET) {
        // Any well-formed UUID works, because the expected answer is computed from this same
        // value.
        const std::string uuid = "6f1d2c3b-4a59-4e8f-9a0b-1c2d3e4f5a6b";
        co_await stream.send(message("Challenge", uuid));
        // The time limit turns a client that never answers into a failed expectation instead of a
        // hung test.
        auto answer = co_await stream.recvWithTimeout(std::chrono::seconds(10));
        EXPECT_TRUE(answer);
        // Stops here so that a missing answer is never dereferenced below.
        if (!answer) co_return;
        // Computes the reply a client holding `secret` must send, and compares dumped text, so key
        // order and formatting must match as well.
        Authenticator authenticator(secret);
        EXPECT_EQ(
            answer->dump(),
            json(message("Authenticate", authenticator.answer(Authenticator::parseUuid(uuid))))
                .dump());
    }

    // Takes the client's Hello and assigns `port`.
    asio::awaitable<std::shared_ptr<DelimitedStream>> registerClient(std::uint16_t port) {
        auto control = co_await accept();
        co_await challenge(*control);
        auto hello = co_await control->recvWithTimeout(std::chrono::seconds(10));
        // A fresh client asks for port 0, which the reconnect test shows is how it asks for any
        // port.
        EXPECT_TRUE(hello && hello->dump() == R"({"Hello":0})");
        co_await control->send(message("Hello", port));
        co_return control;
    }

    // A visitor: announces it, takes the data connection and its Accept.
    asio::awaitable<std::shared_ptr<DelimitedStream>> visitor(DelimitedStream& control,
                                                              const std::string& id) {
        // Announces the visitor on the control stream; the client must answer by opening a new
        // connection, which is then challenged like the control one.
        co_await control.send(message("Connection", id));
        auto data = co_await accept();
        co_await challenge(*data);
        // The data connection must send Accept with the same id before the relay begins.
        auto accept = co_await data->recvWithTimeout(std::chrono::seconds(10));
        EXPECT_TRUE(accept && accept->dump() == json(message("Accept", id)).dump());
        co_return data;
    }

  private:
    // Referenced, not owned: the context must outlive the server.
    asio::io_context& context_;
    test::LoopbackListener listener_;
    test::ScopedEnv connectTo_;
};

// The local service: answers each connection's first bytes with "pong:"
// followed by them, then records what else arrived until the end.
class EchoService {
  public:
    // The accept loop starts at construction and never returns, so it serves every connection for
    // as long as the context runs.
    explicit EchoService(asio::io_context& context) : listener_(context) {
        asio::co_spawn(context, serve(), asio::detached);
    }
    std::uint16_t port() const { return listener_.port(); }
    // Counted only once a connection's peer has closed, so tests wait on it to see that the client
    // closed the local side.
    int endedConnections = 0;

  private:
    asio::awaitable<void> serve() {
        while (true) {
            auto connection = co_await listener_.accept();
            // Each connection gets its own coroutine, so several visitors can be served at the
            // same time.
            asio::co_spawn(co_await asio::this_coro::executor, answer(connection), asio::detached);
        }
    }
    asio::awaitable<void> answer(std::shared_ptr<test::SocketStream> connection) {
        // Only the first read is answered: if "ping" arrives in one piece the reply is
        // "pong:ping"; a split arrival gets only the first part echoed.
        char buffer[1024];
        auto [error, n] = co_await connection->readSome(asio::buffer(buffer));
        // A connection closed before sending anything gets no reply but is still drained and
        // counted.
        if (!error) {
            const std::string reply = "pong:" + std::string(buffer, n);
            co_await connection->write(asio::buffer(reply));
        }
        // Returns on the first failed read, end of stream included, which is the moment the
        // connection counts as ended.
        co_await test::readToEnd(*connection);
        ++endedConnections;
    }
    test::LoopbackListener listener_;
};

// A connector that fails on the listed calls (counted from 1) and otherwise
// passes on to `inner`.
Connector failingOn(Connector inner, std::vector<int> failingCalls) {
    // The counter is shared, so every copy of the returned connector counts the same calls.
    auto calls = std::make_shared<int>(0);
    return
        [inner, failingCalls, calls](
            std::string host, std::uint16_t port) -> asio::awaitable<std::unique_ptr<ByteStream>> {
            // The first call makes the count 1, which matches the numbering in failingCalls.
            ++*calls;
            // A listed call throws connection_refused before `inner` is reached, so no connection
            // is opened for it.
            if (std::find(failingCalls.begin(), failingCalls.end(), *calls) != failingCalls.end())
                throw boost::system::system_error(asio::error::connection_refused);
            co_return co_await inner(std::move(host), port);
        };
}

// Tests that never reach the local service pass port 1; the remaining arguments are the same in
// every test unless a connector is swapped out.
std::unique_ptr<BoreClient> makeClient(std::uint16_t localPort,
                                       std::optional<std::string> secret = SECRET,
                                       Connector remote = tcpConnector(),
                                       Connector local = tcpConnector()) {
    return std::make_unique<BoreClient>("127.0.0.1", localPort, SERVER_HOST, 0, std::move(secret),
                                        8192, std::move(remote), std::move(local));
}

// Follows the whole path: a challenged connect, a Hello assigning port 4711, a listen loop that
// survives Heartbeat, Error and unknown messages, one visitor relayed to the echo service, and a
// clean stop when the server closes.
TEST(BoreClientTest, RegistersAndRelaysAVisitorToTheLocalService) {
    test::LogCapture log("Bore");
    asio::io_context context;
    FakeBoreServer server(context);
    EchoService local(context);
    auto client = makeClient(local.port());
    // No URL exists before a successful connect.
    EXPECT_FALSE(client->getTunnelURL());
    EXPECT_EQ(client->controlHost(), "0.tunnel.example.test");

    std::string visitorSaw;
    auto serverSide = [&]() -> asio::awaitable<void> {
        auto control = co_await server.accept();
        co_await server.challenge(*control);
        auto hello = co_await control->recvWithTimeout(std::chrono::seconds(10));
        EXPECT_EQ(hello ? hello->dump() : "<none>", R"({"Hello":0})");
        // Heartbeats before the Hello are skipped by connect.
        co_await control->send("Heartbeat");
        co_await control->send(message("Hello", 4711));
        // Messages the listen loop logs and survives.
        co_await control->send(message("Error", "temporary trouble"));
        co_await control->send(message("Surprise", 1));
        co_await control->send("Heartbeat");

        auto data = co_await server.visitor(*control, "visitor-1");
        // "ping" reaches EchoService only through the client's relay; readUntil waits until the
        // whole reply has come back.
        co_await data->connection()->write(asio::buffer(std::string("ping")));
        visitorSaw = co_await test::readUntil(*data->connection(), "pong:ping");
        // Closing the data stream ends the relay; closing the control stream after it ends the
        // listen loop, so listen() returns.
        co_await data->close();
        co_await control->close();
    };
    // A future lets get() below rethrow any exception from the server script.
    auto done = asio::co_spawn(context, serverSide(), asio::use_future);

    auto clientSide = [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await client->connect());
        EXPECT_EQ(client->getTunnelURL(), "https://4711.tunnel.example.test/");
        co_await client->listen();
    };
    test::runToEnd(context, clientSide());
    // The relay closes the local side once the visitor has gone.
    test::runUntil(context, [&] { return local.endedConnections == 1; });
    // Rethrows any failure in the server script, so it cannot pass unnoticed.
    done.get();

    EXPECT_EQ(visitorSaw, "pong:ping");
    EXPECT_EQ(local.endedConnections, 1);
    // running() is false once listen has returned.
    EXPECT_FALSE(client->running());
    for (const char* line :
         {"Starting bore client with arguments: ", "  Control host: 0.tunnel.example.test",
          "  Using HTTPS mode: Always (forced for security)", "  Secret provided: Yes",
          "Connecting to 0.tunnel.example.test:443…", "Waiting for authentication challenge…",
          "Authentication OK", "Tunnel ready ⇒ https://4711.tunnel.example.test/",
          "Starting to listen for incoming connections", "Server error: temporary trouble",
          "Unexpected message: {\"Surprise\":1}", "New connection request: visitor-1",
          "Data-channel visitor-1: connecting to 0.tunnel.example.test:443",
          "Sent Accept for visitor-1", "Local service connected at 127.0.0.1:",
          "Control connection closed by server", "Client stopped"}) {
        EXPECT_TRUE(log.contains(line)) << line << "\n" << log.all();
    }
    EXPECT_FALSE(log.contains(SECRET)) << "the secret must never be logged";
}

// One way a server can spoil the Hello exchange, and the log text the client must produce for it.
struct ConnectCase {
    const char* name;
    std::function<asio::awaitable<void>(DelimitedStream&)> script;  // after the challenge
    const char* expectedLog;
};

// rawBytes writes straight to the socket and skips send's JSON encoding, so it can produce frames
// that are too long or not JSON at all.
TEST(BoreClientTest, ConnectAnswersFalseWhenTheServerRefusesOrMisbehaves) {
    const auto rawBytes = [](std::string bytes) {
        return [bytes](DelimitedStream& control) -> asio::awaitable<void> {
            co_await control.connection()->write(asio::buffer(bytes));
        };
    };
    const ConnectCase cases[] = {
        {"Error in reply to Hello",
         [](DelimitedStream& control) -> asio::awaitable<void> {
             // Consumes the client's Hello before misbehaving, so the failure hits the wait for
             // the Hello reply.
             co_await control.recv();
             co_await control.send(message("Error", "port already in use"));
         },
         "Server error: port already in use"},
        {"server closes instead of answering",
         [](DelimitedStream& control) -> asio::awaitable<void> {
             co_await control.recv();
             co_await control.close();
         },
         "Server closed connection unexpectedly"},
        {"over-long frame", rawBytes(std::string(600, 'z') + std::string(1, '\0')),
         "Frame exceeded MAX_FRAME_LENGTH"},
        {"garbage instead of JSON",
         rawBytes(std::string("\x01\x02garbage", 9) + std::string(1, '\0')),
         "connect() fatal error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log("Bore");
        asio::io_context context;
        FakeBoreServer server(context);
        auto client = makeClient(1);
        auto serverSide = [&]() -> asio::awaitable<void> {
            auto control = co_await server.accept();
            co_await server.challenge(*control);
            co_await c.script(*control);
            // Keeps the connection open until the client closes it, so the client reacts to the
            // script and not to a dropped socket.
            co_await test::readToEnd(*control->connection());
        };
        asio::co_spawn(context, serverSide(), asio::detached);
        // In every case connect returns false rather than throwing; runToEnd would rethrow an
        // exception and fail the test.
        EXPECT_FALSE(test::runToEnd(context, client->connect()));
        EXPECT_FALSE(client->getTunnelURL());
        EXPECT_TRUE(log.contains(c.expectedLog)) << log.all();
    }
}

// A client holding a secret must be challenged first: a Challenge carrying a malformed UUID and a
// Hello sent in its place must both fail connect.
TEST(BoreClientTest, ConnectAnswersFalseOnABadChallenge) {
    const std::pair<json, const char*> cases[] = {
        {message("Challenge", "not-a-uuid"), "Invalid UUID format in challenge: "},
        {message("Hello", 1), "Expected authentication challenge, but received: "},
    };
    for (const auto& [first, expected] : cases) {
        SCOPED_TRACE(expected);
        test::LogCapture log("Bore");
        asio::io_context context;
        FakeBoreServer server(context);
        auto client = makeClient(1);
        // The init-capture gives the lambda its own copy of the structured binding.
        auto serverSide = [&, first = first]() -> asio::awaitable<void> {
            auto control = co_await server.accept();
            co_await control->send(first);
            co_await test::readToEnd(*control->connection());
        };
        asio::co_spawn(context, serverSide(), asio::detached);
        EXPECT_FALSE(test::runToEnd(context, client->connect()));
        EXPECT_TRUE(log.contains(expected)) << log.all();
    }
}

// closedPort was bound and then released, so the TCP connect is refused and no FakeBoreServer is
// needed.
TEST(BoreClientTest, ConnectAnswersFalseWhenNoServerListens) {
    test::LogCapture log("Bore");
    asio::io_context context;
    test::ScopedEnv connectTo("PWG_CONNECT_TO", "0.tunnel.example.test:443:127.0.0.1:" +
                                                    std::to_string(test::closedPort(context)));
    auto client = makeClient(1);
    EXPECT_FALSE(test::runToEnd(context, client->connect()));
    EXPECT_TRUE(log.contains("TCP connect failed: ")) << log.all();
}

// The argument wins when it is non-empty; an absent or empty argument falls back to BORE_SECRET;
// with neither present the client connects without authenticating.
TEST(BoreClientTest, SecretComesFromTheArgumentOrElseBoreSecret) {
    struct Case {
        std::optional<std::string> argument;
        std::optional<std::string> environment;
        bool authenticated;
    };
    const Case cases[] = {
        {SECRET, std::nullopt, true},
        {std::nullopt, SECRET, true},
        {"", SECRET, true},
        {std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.environment.value_or("<no BORE_SECRET>"));
        test::LogCapture log("Bore");
        test::ScopedEnv environment("BORE_SECRET", c.environment);
        asio::io_context context;
        FakeBoreServer server(context);
        auto client = makeClient(1, c.argument);
        auto serverSide = [&]() -> asio::awaitable<void> {
            auto control = co_await server.accept();
            // The server challenges only when a secret is expected, and challenge() checks the
            // answer against SECRET, which proves where the secret came from.
            if (c.authenticated) co_await server.challenge(*control);
            // Without a secret the first message is the Hello.
            auto hello = co_await control->recvWithTimeout(std::chrono::seconds(10));
            EXPECT_EQ(hello ? hello->dump() : "<none>", R"({"Hello":0})");
            co_await control->send(message("Hello", 20001));
            co_await test::readToEnd(*control->connection());
        };
        asio::co_spawn(context, serverSide(), asio::detached);
        EXPECT_TRUE(test::runToEnd(context, client->connect()));
        // The note about the missing secret must appear exactly in the case with no secret at all.
        EXPECT_EQ(log.contains("No secret provided and BORE_SECRET environment variable not set"),
                  !c.authenticated);
    }
}

// The first visitor's remote connect and the second visitor's local connect fail, and the third
// visitor must still be relayed normally.
TEST(BoreClientTest, AFailedVisitorDoesNotDisturbTheNext) {
    test::LogCapture log("Bore");
    asio::io_context context;
    FakeBoreServer server(context);
    EchoService local(context);
    // Remote calls: 1 control, 2 first visitor (fails), 3 second visitor,
    // 4 third visitor. Local calls: 1 second visitor (refused), 2 third visitor.
    auto client = makeClient(local.port(), SECRET, failingOn(tcpConnector(), {2}),
                             failingOn(tcpConnector(), {1}));

    std::string refusedDataSaw = "<not checked>";
    std::string thirdSaw;
    auto serverSide = [&]() -> asio::awaitable<void> {
        auto control = co_await server.registerClient(30001);
        // Sent directly rather than through visitor(), because no data connection will ever arrive
        // for this id.
        co_await control->send(message("Connection", "lost-visitor"));
        // Its data connection never arrives: the next one is the second visitor's.
        auto refused = co_await server.visitor(*control, "refused-visitor");
        // The local service refused it, so the accepted data connection is closed.
        refusedDataSaw = co_await test::readToEnd(*refused->connection());
        auto third = co_await server.visitor(*control, "third-visitor");
        co_await third->connection()->write(asio::buffer(std::string("hi")));
        thirdSaw = co_await test::readUntil(*third->connection(), "pong:hi");
        co_await third->close();
        co_await control->close();
    };
    auto done = asio::co_spawn(context, serverSide(), asio::use_future);
    auto clientSide = [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await client->connect());
        co_await client->listen();
    };
    test::runToEnd(context, clientSide());
    // Only the third visitor reached EchoService, so one ended connection means its relay has
    // closed.
    test::runUntil(context, [&] { return local.endedConnections == 1; });
    done.get();

    // The refused visitor's data connection was closed without a single byte relayed.
    EXPECT_EQ(refusedDataSaw, "");
    EXPECT_EQ(thirdSaw, "pong:hi");
    EXPECT_TRUE(log.contains("Failed to open data channel lost-visitor: ")) << log.all();
    EXPECT_TRUE(log.contains("Local connect error: ")) << log.all();
}

// After a 300-byte frame on the control stream, the listen loop logs once and carries on, and the
// next visitor is relayed as usual.
TEST(BoreClientTest, ListenLoopSurvivesAnOverLongFrame) {
    test::LogCapture log("Bore");
    asio::io_context context;
    FakeBoreServer server(context);
    EchoService local(context);
    auto client = makeClient(local.port());
    std::string visitorSaw;
    auto serverSide = [&]() -> asio::awaitable<void> {
        auto control = co_await server.registerClient(30002);
        // Written raw with a closing NUL, so the client reads a single over-long frame.
        co_await control->connection()->write(
            asio::buffer(std::string(300, 'q') + std::string(1, '\0')));
        auto data = co_await server.visitor(*control, "after-bad-frame");
        co_await data->connection()->write(asio::buffer(std::string("x")));
        visitorSaw = co_await test::readUntil(*data->connection(), "pong:x");
        co_await data->close();
        co_await control->close();
    };
    auto done = asio::co_spawn(context, serverSide(), asio::use_future);
    auto clientSide = [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await client->connect());
        co_await client->listen();
    };
    test::runToEnd(context, clientSide());
    done.get();
    EXPECT_EQ(visitorSaw, "pong:x");
    EXPECT_EQ(log.count("Frame too large: 300 bytes"), 1u) << log.all();
    EXPECT_TRUE(log.contains("Error in listen loop: ")) << log.all();
}

// reconnect(true) asks for the old port and reports an Error answer as REFUSED while keeping the
// URL; reconnect(false) asks for port 0 and takes the new port; silence ends as FAILED within the
// time limit; after shutdown the result is STOPPED.
TEST(BoreClientTest, ReconnectAsksForTheOldPortOrAnyAndTellsRefusalFromSilence) {
    using Outcome = ReconnectResult::Outcome;
    asio::io_context context;
    FakeBoreServer server(context);
    auto client = makeClient(1);
    std::vector<std::string> hellos;
    auto serverSide = [&]() -> asio::awaitable<void> {
        auto control = co_await server.registerClient(4711);
        co_await control->close();  // the tunnel is lost
        const std::pair<const char*, json> answers[] = {
            {"refuse", message("Error", "port 4711 is not available")},
            {"assign", message("Hello", 5000)},
        };
        for (const auto& [what, answer] : answers) {
            auto again = co_await server.accept();
            co_await server.challenge(*again);
            auto hello = co_await again->recvWithTimeout(std::chrono::seconds(10));
            // Records each reconnect's Hello, so the requested port can be compared afterwards.
            hellos.push_back(hello ? hello->dump() : "nothing");
            co_await again->send(answer);
        }
        // A server that takes the connection and then says nothing at all.
        auto silent = co_await server.accept();
        co_await test::readToEnd(*silent->connection());
    };
    asio::co_spawn(context, serverSide(), asio::detached);
    ASSERT_TRUE(test::runToEnd(context, client->connect()));
    // listen returns because the server closed the control stream.
    test::runToEnd(context, client->listen());

    const auto refused = test::runToEnd(context, client->reconnect(true, std::chrono::seconds(5)));
    EXPECT_EQ(refused.outcome, Outcome::REFUSED);
    EXPECT_NE(refused.detail.find("port 4711 is not available"), std::string::npos);
    EXPECT_EQ(client->getTunnelURL(), "https://4711.tunnel.example.test/");

    const auto connected =
        test::runToEnd(context, client->reconnect(false, std::chrono::seconds(5)));
    EXPECT_EQ(connected.outcome, Outcome::CONNECTED);
    EXPECT_EQ(client->getTunnelURL(), "https://5000.tunnel.example.test/");
    EXPECT_EQ(hellos, (std::vector<std::string>{R"({"Hello":4711})", R"({"Hello":0})"}));

    const auto started = std::chrono::steady_clock::now();
    const auto silent =
        test::runToEnd(context, client->reconnect(true, std::chrono::milliseconds(300)));
    EXPECT_EQ(silent.outcome, Outcome::FAILED);
    // The 300 ms limit must bound the wait; two seconds leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

    test::runToEnd(context, client->shutdown());
    // After shutdown, reconnect reports STOPPED; the server has no accept waiting for it.
    EXPECT_EQ(test::runToEnd(context, client->reconnect(true, std::chrono::seconds(5))).outcome,
              Outcome::STOPPED);
}

// With nothing running, shutdown only logs and cancels nothing.
TEST(BoreClientTest, ShutdownWithoutTasksOnlyLogs) {
    test::LogCapture log("Bore");
    asio::io_context context;
    auto client = makeClient(1);
    test::runToEnd(context, client->shutdown());
    EXPECT_TRUE(log.contains("No running tasks to cancel.")) << log.all();
    EXPECT_FALSE(log.contains("Cancelling")) << log.all();
}

// An idle relay never ends on its own, so shutdown must cancel the listen loop, the visitor
// handler and its two pipes, which closes the data, control and local connections.
TEST(BoreClientTest, ShutdownEndsRelaysAndTheListenLoop) {
    test::LogCapture log("Bore");
    asio::io_context context;
    FakeBoreServer server(context);
    EchoService local(context);
    auto client = makeClient(local.port());
    std::string dataAfterShutdown = "<not read>";
    std::string controlAfterShutdown = "<not read>";
    bool relayUp = false;
    auto serverSide = [&]() -> asio::awaitable<void> {
        auto control = co_await server.registerClient(30003);
        auto data = co_await server.visitor(*control, "idle-visitor");
        co_await data->connection()->write(asio::buffer(std::string("a")));
        co_await test::readUntil(*data->connection(), "pong:a");
        relayUp = true;
        // The visitor now idles; only the client's shutdown can end it.
        dataAfterShutdown = co_await test::readToEnd(*data->connection());
        controlAfterShutdown = co_await test::readToEnd(*control->connection());
    };
    auto done = asio::co_spawn(context, serverSide(), asio::use_future);
    auto clientSide = [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await client->connect());
        co_await client->listen();
    };
    // Spawned with a future rather than run by runToEnd, because listen does not return until
    // shutdown.
    auto listening = asio::co_spawn(context, clientSide(), asio::use_future);
    while (!relayUp) context.run_one_for(std::chrono::seconds(5));
    EXPECT_EQ(client->runningTaskCount(), 3u);  // the handler and its two pipes

    test::runToEnd(context, client->shutdown());
    // Polls a future without blocking, so the loop below can keep running the context.
    const auto ready = [](auto& future) {
        return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    // Both coroutines must finish and EchoService must see its connection end before the results
    // are read.
    test::runUntil(context,
                   [&] { return ready(listening) && ready(done) && local.endedConnections == 1; });
    listening.get();
    done.get();

    EXPECT_EQ(client->runningTaskCount(), 0u);
    // Both connections ended with nothing further sent, which shows the client closed them.
    EXPECT_EQ(dataAfterShutdown, "");
    EXPECT_EQ(controlAfterShutdown, "");
    EXPECT_EQ(local.endedConnections, 1);
    for (const char* line : {"Shutting down...", "Cancelling 3 running tasks...",
                             "All tasks have been cancelled and cleaned up.",
                             "Listen task cancelled", "Client stopped"}) {
        EXPECT_TRUE(log.contains(line)) << line << "\n" << log.all();
    }
}

}  // namespace
}  // namespace pwg
