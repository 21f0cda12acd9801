/*
 * Checks DelimitedStream's framing over ScriptedStream, which hands out scripted chunks and errors
 * and records writes, so no socket is needed. outcome() turns a single recv into a string, whether
 * it gives a message, the end, or a caught exception kind. This lets each table case list its
 * expected results in order on the same stream. Further tests cover the exact bytes send writes, a
 * timeout that keeps partial input, and handing over bytes left after the last frame.
 */
#include "bases/Bore/DelimitedStream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "unit/Bore/BoreTestSupport.hpp"

namespace pwg {
namespace {

namespace asio = boost::asio;
using test::ScriptedStream;
using Step = ScriptedStream::Step;

// What one recv() gave: a message (as compact JSON), the end, or a failure kind.
std::string outcome(asio::io_context& context, DelimitedStream& stream) {
    // runToEnd rethrows whatever recv threw, so each failure kind is caught here.
    try {
        auto message = test::runToEnd(context, stream.recv());
        // An empty result means the stream has ended.
        return message ? message->dump() : "<end>";
    } catch (const FrameError& e) {
        return std::string("FrameError: ") + e.what();
    } catch (const JsonDecodeError&) {
        return "JsonDecodeError";
    } catch (const boost::system::system_error& e) {
        return "IOError: " + e.code().message();
    }
}

// frameOf(256) is a quote, 254 x's and a quote; `length` must be at least 2.
std::string frameOf(std::size_t length) {
    // A JSON string whose frame is exactly `length` bytes.
    return "\"" + std::string(length - 2, 'x') + "\"";
}

struct ReaderCase {
    const char* name;
    std::vector<Step> reads;
    std::vector<std::string> expected;  // outcome of each recv(), in order
};

TEST(DelimitedStreamTest, FrameReaderTable) {
    using std::string;
    const auto nul = string(1, '\0');
    const auto reset = asio::error::make_error_code(asio::error::connection_reset);
    // The limit is 256 bytes: 256 passes and 257 fails. An endless frame is reported at 300, the
    // size of its first read, and skipped up to its NUL. null, false, 0, "", {} and [] each read
    // as the end.
    const ReaderCase cases[] = {
        {"two frames in one read",
         {{"{\"Hello\": 1}" + nul + "\"Heartbeat\"" + nul}, {"", asio::error::eof}},
         {R"({"Hello":1})", R"("Heartbeat")", "<end>"}},
        {"a frame split over three reads",
         {{"{\"Conn"}, {"ection\": \"ab"}, {"c\"}" + nul}, {"", asio::error::eof}},
         {R"({"Connection":"abc"})", "<end>"}},
        {"a frame of exactly 256 bytes is accepted",
         {{frameOf(256) + nul + "\"Heartbeat\"" + nul}},
         {'"' + string(254, 'x') + '"', R"("Heartbeat")"}},
        {"a 257-byte frame is reported once and dropped",
         {{frameOf(257) + nul + "\"Heartbeat\"" + nul}, {"", asio::error::eof}},
         {"FrameError: Frame exceeded MAX_FRAME_LENGTH: 257", R"("Heartbeat")", "<end>"}},
        {"an endless frame is reported as soon as it is too long, its rest skipped",
         {{string(300, 'y')}, {string(2000, 'y')}, {"yy" + nul + "\"Heartbeat\"" + nul}},
         {"FrameError: Frame exceeded MAX_FRAME_LENGTH: 300", R"("Heartbeat")"}},
        {"values that count as the end of the stream",
         {{"null" + nul + "false" + nul + "0" + nul + "\"\"" + nul + "{}" + nul + "[]" + nul}},
         {"<end>", "<end>", "<end>", "<end>", "<end>", "<end>"}},
        {"garbage is consumed and the next frame still read",
         {{"not json" + nul + "{\"Error\": \"no\"}" + nul}},
         {"JsonDecodeError", R"({"Error":"no"})"}},
        {"a number beyond a double's range is garbage too",
         {{"{\"Hello\": 1e400}" + nul + "\"Heartbeat\"" + nul}},
         {"JsonDecodeError", R"("Heartbeat")"}},
        {"end of stream in the middle of a frame", {{"{\"Hel"}, {"", asio::error::eof}}, {"<end>"}},
        {"a connection failure is passed on",
         {{"{\"Hel"}, {"", reset}},
         {"IOError: " + reset.message()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context context;
        auto connection = std::make_shared<ScriptedStream>();
        // Fresh context, stream and script for each case, so no state leaks between cases.
        connection->reads.assign(c.reads.begin(), c.reads.end());
        DelimitedStream stream(connection, context.get_executor());
        // All recv calls run on the same stream, so bytes left over from one call feed the next.
        for (const auto& expected : c.expected) EXPECT_EQ(outcome(context, stream), expected);
    }
}

// A 400-byte frame yields one FrameError and one log line, and the frame after it still arrives.
TEST(DelimitedStreamTest, OverLongFrameIsLoggedOnce) {
    test::LogCapture log("Bore");
    asio::io_context context;
    auto connection = std::make_shared<ScriptedStream>();
    connection->reads = {
        {frameOf(400) + std::string(1, '\0') + "\"Heartbeat\"" + std::string(1, '\0')}};
    DelimitedStream stream(connection, context.get_executor());
    EXPECT_EQ(outcome(context, stream), "FrameError: Frame exceeded MAX_FRAME_LENGTH: 400");
    EXPECT_EQ(outcome(context, stream), R"("Heartbeat")");
    EXPECT_EQ(log.count("Frame too large: 400 bytes"), 1u) << log.all();
}

// Frames are written with ": " after keys and non-ASCII escaped, each followed by NUL: 13 bytes
// for the Hello and 24 for the Accept make 37.
TEST(DelimitedStreamTest, SendWritesPythonStyleAsciiFrames) {
    asio::io_context context;
    auto connection = std::make_shared<ScriptedStream>();
    DelimitedStream stream(connection, context.get_executor());
    nlohmann::ordered_json hello;
    hello["Hello"] = 0;
    nlohmann::ordered_json accept;
    accept["Accept"] = "caf\xC3\xA9";
    test::runToEnd(context, stream.send(hello));
    test::runToEnd(context, stream.send(accept));
    EXPECT_EQ(connection->written,
              std::string("{\"Hello\": 0}\0{\"Accept\": \"caf\\u00e9\"}\0", 37));

    // A failed write comes out of send as system_error.
    connection->writeFailure = asio::error::make_error_code(asio::error::broken_pipe);
    EXPECT_THROW(test::runToEnd(context, stream.send(hello)), boost::system::system_error);
}

// A 50 ms limit appears as "0.05 seconds" in the message.
TEST(DelimitedStreamTest, RecvWithTimeoutGivesUpWhenNothingCompleteArrives) {
    asio::io_context context;
    auto connection = std::make_shared<ScriptedStream>();
    connection->reads = {{"{\"Hel"}};  // then silence
    DelimitedStream stream(connection, context.get_executor());
    try {
        test::runToEnd(context, stream.recvWithTimeout(std::chrono::milliseconds(50)));
        ADD_FAILURE() << "no time-out";
    } catch (const TimeoutError& e) {
        EXPECT_STREQ(e.what(), "Timed out waiting for response after 0.05 seconds");
    }
    // The part already received is kept: the frame completes on the next read.
    connection->reads = {{"lo\": 7}" + std::string(1, '\0')}};
    // Called without an argument, so the default limit applies.
    auto message = test::runToEnd(context, stream.recvWithTimeout());
    ASSERT_TRUE(message);
    EXPECT_EQ(message->dump(), R"({"Hello":7})");
}

// Bytes after the last NUL stay buffered; takeBuffered hands them out once and then returns empty.
TEST(DelimitedStreamTest, BytesAfterTheLastFrameAreHandedOver) {
    asio::io_context context;
    auto connection = std::make_shared<ScriptedStream>();
    connection->reads = {{"\"Challenge\"" + std::string(1, '\0') + "GET / HTTP/1.1"}};
    DelimitedStream stream(connection, context.get_executor());
    EXPECT_EQ(outcome(context, stream), R"("Challenge")");
    EXPECT_EQ(stream.takeBuffered(), "GET / HTTP/1.1");
    EXPECT_EQ(stream.takeBuffered(), "");
}

}  // namespace
}  // namespace pwg
