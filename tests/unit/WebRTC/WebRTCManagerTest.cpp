// The manager against a real far peer (a second webrtcbin) in a private
// network namespace, plus a small scripted stack for the states a real
// connection reaches only slowly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "BrowserStandIn.hpp"
#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Logger.hpp"
#include "bases/WebRTC/WebRTCManager.hpp"
#include "bases/WebRTC/detail/WebRTCStack.hpp"
#include "support/TestEnvironment.hpp"
#include "unit/Server/ServerFixture.hpp"

namespace pwg {
namespace {

using json = nlohmann::ordered_json;
using test::BrowserStandIn;
using test::ScopedEnv;
using test::TempDir;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::Eq;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Le;
using ::testing::Not;
using namespace std::chrono_literals;

// Keeps every record handed to it so that tests can check what the WebRTC logger wrote. A mutex
// guards the list because records may arrive on threads other than the test's while the test reads
// them.
class RecordingHandler : public LogHandler {
  public:
    void handle(const LogRecord& record) override {
        std::lock_guard lock(mutex_);
        records_.push_back(record);
    }
    // Copies the messages under the lock, in arrival order. With no level, every record's message
    // is returned; with a level, only the messages of that level are.
    std::vector<std::string> messages(std::optional<LogLevel> level = std::nullopt) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> result;
        for (const auto& record : records_)
            if (!level || record.level == *level) result.push_back(record.message);
        return result;
    }
    // True when any message starts with prefix: rfind from position 0 can only match at the start.
    // For example, "Error sending file: timed out" matches the prefix "Error sending file: ",
    // while a message that contains the prefix further in does not. It works on the snapshot taken
    // by messages().
    bool has(const std::string& prefix) const {
        for (const auto& message : messages())
            if (message.rfind(prefix, 0) == 0) return true;
        return false;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

// Time limits short enough for a test.
class TestManager : public WebRTCManager {
  public:
    using WebRTCManager::WebRTCManager;
    // Each setter writes a protected member of WebRTCManager directly. Calling one after the
    // manager is built changes how later transfers and offers are treated.
    void setCompletionTimeout(std::chrono::milliseconds value) { completionTimeout_ = value; }
    void setSendStallLimit(std::chrono::milliseconds value) { sendStallLimit_ = value; }
    void setSendWindow(std::uint64_t bytes) { sendWindow_ = bytes; }
    void setChannelOpenDeadline(std::chrono::milliseconds value) { channelOpenDeadline_ = value; }
    // Both caps are checked by OffersBeyondTheLimitsAreRefused: one limits the offers still
    // waiting for their connection, the other limits the offers made within one second.
    void setOfferLimits(std::size_t waiting, std::size_t perSecond) {
        maxWaitingOffers_ = waiting;
        maxOffersPerSecond_ = perSecond;
    }
};

// Polls condition every 10 ms until it holds or the limit passes, and returns false on timeout so
// that callers can wrap it in ASSERT or EXPECT. The condition is tried before the deadline is
// checked, so a condition that is already true passes at once.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Deterministic test content: each byte is the top eight bits of a state stepped by a
// multiply-and-add. The same size and seed always give the same bytes, so a received copy can be
// compared with a fresh call, and different seeds give different files.
std::string bytesOf(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// The real stack, with a record of the messages the manager sends: the far
// webrtcbin hands large messages over in pieces, so only the sending side
// shows where one message ends.
class RecordingStack : public detail::WebRTCStack {
  public:
    // Binary messages as "<size> bytes", text messages as they are.
    struct Sent {
        // Guards messages, binaries and deepest. The test thread reads them through RecordingStack
        // while the sending side appends.
        std::mutex mutex;
        std::vector<std::string> messages;
        // The binary messages themselves, in order.
        std::vector<std::string> binaries;
        // The most the channel's buffer held once a binary message was added.
        std::uint64_t deepest = 0;
    };

    // Forwards every call to the real connection unchanged. Only the two send methods add
    // anything: they record the outgoing message before it leaves.
    class Connection : public detail::PeerConnection {
      public:
        Connection(std::unique_ptr<detail::PeerConnection> real, std::shared_ptr<Sent> sent)
            : real_(std::move(real)), sent_(std::move(sent)) {}
        void createDataChannel(const std::string& label, bool ordered) override {
            real_->createDataChannel(label, ordered);
        }
        std::string createOffer() override { return real_->createOffer(); }
        void setRemoteDescription(const std::string& type, const std::string& sdp) override {
            real_->setRemoteDescription(type, sdp);
        }
        void addRemoteCandidate(std::optional<unsigned> index,
                                const std::optional<std::string>& mid,
                                const std::string& line) override {
            real_->addRemoteCandidate(index, mid, line);
        }
        std::string connectionState() override { return real_->connectionState(); }
        std::string channelState() override { return real_->channelState(); }
        bool hasSctpTransport() override { return real_->hasSctpTransport(); }
        bool gatheringComplete() override { return real_->gatheringComplete(); }
        void waitForPendingEvents() override { real_->waitForPendingEvents(); }
        std::uint64_t bufferedAmount() override { return real_->bufferedAmount(); }
        void setBufferedAmountLowThreshold(std::uint64_t bytes) override {
            real_->setBufferedAmountLowThreshold(bytes);
        }
        // Records the text form and the raw bytes, then the buffer depth this send produced. That
        // depth is the buffered amount read just before the send plus the message size: 262144
        // bytes already waiting plus a 262144-byte chunk gives 524288.
        void sendBinary(const std::uint8_t* data, std::size_t size) override {
            record(std::to_string(size) + " bytes");
            {
                std::lock_guard lock(sent_->mutex);
                sent_->binaries.emplace_back(reinterpret_cast<const char*>(data), size);
            }
            // Read before sendBinary so that the far end draining the buffer meanwhile cannot make
            // the depth look smaller than it was.
            const auto before = real_->bufferedAmount();
            real_->sendBinary(data, size);
            // The lock is taken again only after the real send, so the mutex is never held across
            // the stack's call.
            std::lock_guard lock(sent_->mutex);
            sent_->deepest = std::max(sent_->deepest, before + size);
        }
        void sendText(const std::string& text) override {
            record(text);
            real_->sendText(text);
        }
        void closeChannel() override { real_->closeChannel(); }
        void close() override { real_->close(); }

      private:
        // Before the message leaves: the far end may see it at once.
        void record(std::string message) {
            std::lock_guard lock(sent_->mutex);
            sent_->messages.push_back(std::move(message));
        }

        std::unique_ptr<detail::PeerConnection> real_;
        std::shared_ptr<Sent> sent_;
    };

    // Each connection gets its own Sent record, appended in creation order. So sent(n) means the
    // n-th connection made through this stack by any manager that uses it, which includes every
    // stripe of a striped offer.
    std::unique_ptr<detail::PeerConnection> createPeerConnection(
        const std::string& stunServer, detail::PeerEvents events) override {
        auto sent = std::make_shared<Sent>();
        {
            std::lock_guard lock(mutex_);
            sent_.push_back(sent);
        }
        return std::make_unique<Connection>(
            real_->createPeerConnection(stunServer, std::move(events)), sent);
    }

    // The messages sent on the n-th connection made, in order.
    std::vector<std::string> sent(std::size_t n) {
        // Locks the list, then the record, in the same order everywhere. at() throws
        // std::out_of_range if fewer than n + 1 connections have been made.
        std::lock_guard lock(mutex_);
        std::lock_guard sentLock(sent_.at(n)->mutex);
        return sent_.at(n)->messages;
    }
    std::vector<std::string> binaries(std::size_t n) {
        std::lock_guard lock(mutex_);
        std::lock_guard sentLock(sent_.at(n)->mutex);
        return sent_.at(n)->binaries;
    }
    std::uint64_t deepest(std::size_t n) {
        std::lock_guard lock(mutex_);
        std::lock_guard sentLock(sent_.at(n)->mutex);
        return sent_.at(n)->deepest;
    }

  private:
    // Every RecordingStack delegates to the one stack returned by processWebRTCStack(); only the
    // recording belongs to each instance.
    std::shared_ptr<detail::WebRTCStack> real_ = detail::processWebRTCStack().stack;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Sent>> sent_;
};

// Size formatter passed to createOffer. The tests build their expected progress and finish lines
// with it, so 0 becomes "0 B" and 3 bytes "3 B".
std::string sizeText(std::uint64_t bytes) {
    return std::to_string(bytes) + " B";
}

class WebRTCManagerTest : public ::testing::Test {
  protected:
    // The handler is attached before the manager is made, so messages logged while it starts are
    // recorded too.
    void SetUp() override {
        getLogger("WebRTC").named().addHandler(log);
        manager = makeManager();
    }

    // Unless a callback is given, a finished download only increments downloads. Every line the
    // manager prints is appended to lines under linesMutex, and the recording stack is shared with
    // every manager this fixture makes.
    std::unique_ptr<TestManager> makeManager(WebRTCManager::DownloadCallback download = {}) {
        if (!download) download = [this] { ++downloads; };
        return std::make_unique<TestManager>(
            [this](const std::string& line) {
                std::lock_guard lock(linesMutex);
                lines.push_back(line);
            },
            std::move(download), stack);
    }

    // Writes in binary mode so that the bytes land exactly as given, replacing any earlier file of
    // that name. Tests that share several files pass distinct names.
    std::filesystem::path shared(const std::string& content, const std::string& name = "file") {
        const auto path = dir / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Opens the file and runs createOffer on the manager's loop through runAsync, returning the
    // offer JSON. An exception from createOffer, such as OfferRefusedError or RuntimeError,
    // reaches the caller.
    json offer(WebRTCManager& target, const std::filesystem::path& path,
               std::optional<std::string> hint = std::nullopt, std::size_t stripes = 1) {
        const std::shared_ptr<ShareContent> content = FileContent::open(path);
        return target.runAsync(
            [&] { return target.createOffer(content, sizeText, hint, stripes); });
    }

    // Answers every stripe of a striped offer, the transfer's own last, once
    // the others' channels are open: then the sender starts with all of them.
    std::vector<std::unique_ptr<BrowserStandIn>> answerStripes(const json& stripedOffer) {
        std::vector<std::unique_ptr<BrowserStandIn>> browsers;
        for (std::size_t i = 0; i < stripedOffer.at("stripes").size(); ++i)
            browsers.push_back(std::make_unique<BrowserStandIn>(*manager));
        // Stripes 1 and up are answered first. Stripe 0 carries the transfer's own peer id, the
        // same as the top-level offer's.
        for (std::size_t i = 1; i < browsers.size(); ++i)
            browsers[i]->answer(stripedOffer["stripes"][i]);
        for (std::size_t i = 1; i < browsers.size(); ++i)
            EXPECT_TRUE(eventually([&] { return browsers[i]->channel().label == "filetransfer"; }));
        // Answered last, so the transfer starts only once every other stripe can already carry
        // data.
        browsers[0]->answer(stripedOffer["stripes"][0]);
        return browsers;
    }

    // True once the manager no longer knows the peer (it lets go of a
    // failed transfer after telling the page).
    bool forgotten(const std::string& peerId) {
        // getCandidates throws KeyError for a peer the manager has dropped. The poll keeps trying
        // for up to eventually's default of 20 seconds.
        return eventually([&] {
            try {
                manager->getCandidates(peerId);
                return false;
            } catch (const KeyError&) {
                return true;
            }
        });
    }

    std::vector<std::string> printed() {
        std::lock_guard lock(linesMutex);
        return lines;
    }

    // An empty value leaves iceServers() empty, as MissingStackMakesTheManagerUnavailable checks,
    // so no STUN server is used.
    ScopedEnv stun{WebRTCManager::STUN_SERVERS_ENV, ""};
    ScopedEnv level{"PWG_LOG_LEVEL", "DEBUG"};
    TempDir dir;
    std::shared_ptr<RecordingHandler> log = std::make_shared<RecordingHandler>();
    std::mutex linesMutex;
    std::vector<std::string> lines;
    std::atomic<int> downloads{0};
    // manager is declared last, so it is destroyed first, before the counters, lines, log handler
    // and directory that its callbacks and files use.
    std::shared_ptr<RecordingStack> stack = std::make_shared<RecordingStack>();
    std::unique_ptr<TestManager> manager;
};

TEST_F(WebRTCManagerTest, FileArrivesIntactInChunksThenEofAndCountsOnce) {
    // 3 MiB is twelve 262144-byte chunks, so this size leaves a 1234-byte tail and tests a final
    // short message.
    const auto content = bytesOf(3 * 1048576 + 1234, 1);
    const auto path = shared(content);
    const auto answerOffer = offer(*manager, path, "firefox");
    ASSERT_EQ(answerOffer["type"], "offer");
    const auto peerId = answerOffer["peerId"].get<std::string>();
    // Peer ids are 32 lowercase hexadecimal characters.
    EXPECT_TRUE(std::regex_match(peerId, std::regex("[0-9a-f]{32}")));
    // Browsers assume 65,536-byte messages unless the offer says otherwise.
    EXPECT_THAT(answerOffer["sdp"].get<std::string>(), HasSubstr("a=max-message-size:262144"));

    BrowserStandIn browser(*manager);
    browser.answer(answerOffer);
    ASSERT_TRUE(browser.waitForEnd(content.size()));
    EXPECT_THAT(browser.texts(), ElementsAre("EOF"));
    EXPECT_TRUE(browser.received() == content);
    const auto channel = browser.channel();
    EXPECT_EQ(channel.label, "filetransfer");
    EXPECT_TRUE(channel.ordered);
    EXPECT_EQ(channel.maxRetransmits, -1);  // reliable: no limit of either kind
    EXPECT_EQ(channel.maxPacketLifetime, -1);
    // Twelve full chunks, then 3146962 % 262144 = 1234 bytes, then "EOF" as text: this is exactly
    // the order the sending side recorded.
    std::vector<std::string> messages(12, "262144 bytes");
    messages.push_back(std::to_string(content.size() % 262144) + " bytes");
    messages.push_back("EOF");
    EXPECT_EQ(stack->sent(0), messages);

    // The completion notice is answered "OK" at once, but the download is counted later, so the
    // count is polled.
    EXPECT_EQ(browser.notifyComplete(), "OK");
    ASSERT_TRUE(eventually([&] { return downloads.load() == 1; }));
    // The peer is gone: a second notice is skipped and counts nothing.
    EXPECT_EQ(browser.notifyComplete(), "skip");
    EXPECT_THROW(manager->getCandidates(peerId), KeyError);
    EXPECT_EQ(downloads.load(), 1);

    const auto out = printed();
    // The finish line names the peer by the first five characters of its id.
    EXPECT_THAT(out, Contains("Finish transfer " + sizeText(content.size()) + " for [#" +
                              peerId.substr(0, 5) +
                              "], please wait for the recipient to finish downloading before you "
                              "close the application..\n"));
    // The last progress line shows the full size sent over the direct path.
    EXPECT_THAT(out, Contains(AllOf(HasSubstr("Progress: " + sizeText(content.size()) + "/"),
                                    testing::EndsWith(", P2P direct"))));
    EXPECT_THAT(log->messages(LogLevel::INFO),
                Contains("Client info for peer " + peerId + ": firefox on test.local (Remote)"));
    EXPECT_THAT(log->messages(LogLevel::INFO),
                Contains("Starting file transfer for firefox browser on test.local"));
    // At offer time there is no SCTP transport to hand the hint to.
    EXPECT_THAT(log->messages(LogLevel::WARNING),
                Contains("Browser hint 'firefox' provided but SCTP transport not available for "
                         "peer " +
                         peerId));

    // What the page received: bare candidate lines, then the end marker.
    const auto candidates = browser.managerCandidates();
    // At least one real candidate followed by the end marker.
    ASSERT_GE(candidates.size(), 2u) << json(candidates).dump();
    EXPECT_EQ(candidates.back(), json({{"candidate", "end-of-candidates"}}));
    // Each real candidate is a bare UDP "candidate:" line with no "a=" prefix.
    const std::regex form("candidate:\\S+ \\d+ (UDP|udp) \\d+ \\S+ \\d+ typ \\w+");
    for (std::size_t i = 0; i + 1 < candidates.size(); ++i) {
        EXPECT_TRUE(std::regex_match(candidates[i]["candidate"].get<std::string>(), form))
            << candidates[i].dump();
        EXPECT_TRUE(candidates[i]["sdpMid"].is_string());
        // Every candidate belongs to the offer's single m-line, at index 0.
        EXPECT_EQ(candidates[i]["sdpMLineIndex"], 0);
    }
}

// Several chunks may wait in the channel, never more than the window holds,
// and they arrive in order.
TEST_F(WebRTCManagerTest, ChunksInFlightStayWithinTheSendWindow) {
    // Three chunks, so the buffer may hold up to 786432 bytes.
    const std::uint64_t window = 3 * 262144;
    manager->setSendWindow(window);
    const auto content = bytesOf(6 * 1048576 + 77, 5);
    BrowserStandIn browser(*manager);
    browser.answer(offer(*manager, shared(content)));
    ASSERT_TRUE(browser.waitForEnd(content.size()));
    EXPECT_TRUE(browser.received() == content);
    // Deepest depth seen on the first connection. It must lie above one chunk, so sends
    // overlapped, and at or below the window.
    const auto deepest = stack->deepest(0);
    EXPECT_LE(deepest, window);
    EXPECT_GT(deepest, 262144u) << "never more than one chunk waited: stop-and-wait";
}

// A striped transfer: one connection per stripe, every byte dealt out once
// in messages of at most one chunk that say where they belong, "EOF" on
// each stripe, and one download counted once the page confirms.
TEST_F(WebRTCManagerTest, StripedTransferPutsEveryByteInPlaceOnce) {
    // A window of one chunk per stripe keeps each stripe's sends short, so all three stripes carry
    // part of the 4 MiB.
    manager->setSendWindow(262144);
    const auto content = bytesOf(4 * 1048576 + 999, 11);
    const auto stripedOffer = offer(*manager, shared(content), std::nullopt, 3);
    ASSERT_EQ(stripedOffer.at("stripes").size(), 3u) << stripedOffer.dump();
    // Stripe 0 is the top-level offer itself, with the same peer id and SDP.
    EXPECT_EQ(stripedOffer["stripes"][0]["peerId"], stripedOffer["peerId"]);
    EXPECT_EQ(stripedOffer["stripes"][0]["sdp"], stripedOffer["sdp"]);
    std::set<std::string> ids;
    for (const auto& part : stripedOffer["stripes"]) {
        EXPECT_EQ(part["type"], "offer");
        ids.insert(part["peerId"].get<std::string>());
    }
    EXPECT_EQ(ids.size(), 3u);

    const auto browsers = answerStripes(stripedOffer);
    // A stripe is done once "EOF" is the last thing sent on it. Connections 0 to 2 are the three
    // stripes, since no other connection was made.
    ASSERT_TRUE(eventually([&] {
        for (std::size_t n = 0; n < 3; ++n) {
            const auto sent = stack->sent(n);
            if (sent.empty() || sent.back() != "EOF") return false;
        }
        return true;
    }));

    // covered marks each byte as placed, catching both gaps and bytes sent twice.
    std::string rebuilt(content.size(), '\0');
    std::vector<bool> covered(content.size(), false);
    for (std::size_t n = 0; n < 3; ++n) {
        const auto messages = stack->binaries(n);
        EXPECT_FALSE(messages.empty()) << "stripe " << n << " carried nothing";
        for (const auto& message : messages) {
            // Every stripe message has a header and at least one byte of data. The whole message,
            // header included, is at most CHUNK_SIZE.
            ASSERT_GT(message.size(), WebRTCManager::STRIPE_HEADER);
            ASSERT_LE(message.size(), WebRTCManager::CHUNK_SIZE);
            std::uint64_t at = 0;
            // The header is the byte offset in big-endian order: with the last three header bytes
            // 04 00 00 and the others zero, at is 262144.
            for (std::size_t i = 0; i < WebRTCManager::STRIPE_HEADER; ++i)
                at = at << 8 | static_cast<std::uint8_t>(message[i]);
            const auto count = message.size() - WebRTCManager::STRIPE_HEADER;
            // The data must end within the file.
            ASSERT_LE(at + count, content.size());
            for (std::size_t i = 0; i < count; ++i) {
                ASSERT_FALSE(covered[at + i]) << "byte " << at + i << " sent twice";
                covered[at + i] = true;
            }
            // Copies the message's data, without its header, to its place in the file.
            rebuilt.replace(at, count, message, WebRTCManager::STRIPE_HEADER, count);
        }
    }
    EXPECT_EQ(std::count(covered.begin(), covered.end(), false), 0);
    EXPECT_TRUE(rebuilt == content);

    // Nothing is counted until the page sends its notice on stripe 0.
    EXPECT_EQ(downloads.load(), 0);
    EXPECT_EQ(browsers[0]->notifyComplete(), "OK");
    ASSERT_TRUE(eventually([&] { return downloads.load() == 1; }));
    // Every stripe's peer is released after the single notice.
    for (const auto& id : ids) EXPECT_THROW(manager->getCandidates(id), KeyError);
    EXPECT_THAT(printed(), Contains(HasSubstr("Finish transfer " + sizeText(content.size()))));
}

// Bytes handed to a stripe that died cannot reach the page: the transfer
// ends, the other stripes are closed, nothing is counted, every stripe is
// let go.
TEST_F(WebRTCManagerTest, AStripeDyingEndsTheWholeTransfer) {
    // A stalled send gives up after two seconds, so the dead stripe is noticed quickly.
    manager->setSendStallLimit(2s);
    // Large enough that the transfer is still running when stripe 1 dies after its first mebibyte.
    const std::string content(64 * 1048576, 'x');
    const auto stripedOffer = offer(*manager, shared(content), std::nullopt, 2);
    const auto browsers = answerStripes(stripedOffer);
    ASSERT_TRUE(browsers[1]->waitForBytes(1048576));
    browsers[1]->die();
    ASSERT_TRUE(eventually([&] { return log->has("Error sending file: "); }));
    // The stripe still alive is closed rather than left waiting ("ERROR" goes
    // first, but a channel's closing may overtake what waits in its buffer).
    ASSERT_TRUE(browsers[0]->waitForClose(std::chrono::seconds(20)));
    for (const auto& part : stripedOffer["stripes"])
        EXPECT_TRUE(forgotten(part["peerId"].get<std::string>()));
    EXPECT_EQ(downloads.load(), 0);
}

TEST_F(WebRTCManagerTest, EmptyFileAndOneChunkFile) {
    struct Case {
        std::size_t size;
        std::vector<std::string> messages;
    };
    // The empty file sends only "EOF"; a file of exactly one chunk sends one full message and no
    // empty tail.
    const std::vector<Case> cases = {{0, {"EOF"}}, {262144, {"262144 bytes", "EOF"}}};
    // Each case makes one connection and one download, so expected is both the index into
    // stack->sent and the download count to wait for.
    int expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto content = bytesOf(c.size, 2);
        BrowserStandIn browser(*manager);
        // Distinct file names, because both cases share the temporary directory.
        browser.answer(offer(*manager, shared(content, "f" + std::to_string(c.size))));
        ASSERT_TRUE(browser.waitForEnd(c.size));
        EXPECT_THAT(browser.texts(), ElementsAre("EOF"));
        EXPECT_EQ(stack->sent(expected), c.messages);
        EXPECT_TRUE(browser.received() == content);
        EXPECT_EQ(browser.notifyComplete(), "OK");
        ++expected;
        ASSERT_TRUE(eventually([&] { return downloads.load() == expected; }));
    }
    // Even an empty transfer writes its closing progress line.
    EXPECT_THAT(printed(),
                Contains(AllOf(HasSubstr("Progress: 0 B/0 B"), testing::EndsWith(", P2P direct"))));
}

TEST_F(WebRTCManagerTest, MissingCompletionNoticeTimesOutCleansUpAndStillCounts) {
    // 300 ms without a completion notice ends the wait.
    manager->setCompletionTimeout(300ms);
    BrowserStandIn browser(*manager);
    const auto answerOffer = offer(*manager, shared("abc"));
    const auto peerId = answerOffer["peerId"].get<std::string>();
    browser.answer(answerOffer);
    // The 3-byte file is sent, but no notice is sent, so the timeout path runs.
    ASSERT_TRUE(browser.waitForEnd());
    // The download counts even though the page never confirmed it.
    ASSERT_TRUE(eventually([&] { return downloads.load() == 1; }));
    EXPECT_THAT(log->messages(LogLevel::WARNING),
                Contains("Timeout waiting for browser completion signal for peer " + peerId +
                         ", proceeding with cleanup"));
    EXPECT_THROW(manager->getCandidates(peerId), KeyError);
}

TEST_F(WebRTCManagerTest, DerivedHooksRefuseOrDecorateTheTransfer) {
    std::atomic<std::uint64_t> postedSize{0};
    std::atomic<bool> refuse{true};
    // The factory builds a TestManager without the recording stack. The second function wraps the
    // base download hooks of each manager.
    auto type = deriveWebRTCManagerClass(
        [this](WebRTCManager::LoggerCallback logger, WebRTCManager::DownloadCallback download) {
            return std::unique_ptr<WebRTCManager>(
                std::make_unique<TestManager>(std::move(logger), std::move(download)));
        },
        [&](WebRTCManager&, WebRTCManager::DownloadHooks base) {
            WebRTCManager::DownloadHooks hooks = base;
            // While refuse is set, start throws before the base start runs, so the transfer is
            // refused. Copying base into the lambda keeps the original hooks callable.
            hooks.start = [&, base](std::uint64_t size) {
                if (refuse) throw PermissionError("quota used up");
                base.start(size);
            };
            // post receives the transfer size; this test checks that it is 1000.
            hooks.post = [&, base](std::uint64_t size) {
                postedSize = size;
                base.post(size);
            };
            return hooks;
        });
    // An empty logger, so the test reads only the log handler.
    auto derived = type({}, [this] { ++downloads; });

    {
        BrowserStandIn browser(*derived);
        browser.answer(offer(*derived, shared(bytesOf(1000, 3))));
        // A refusal is logged as a failed validation with the exception's message, and neither
        // data nor "EOF" reaches the page.
        ASSERT_TRUE(
            eventually([&] { return log->has("File transfer validation failed: quota used up"); }));
        EXPECT_EQ(browser.received(), "");
        EXPECT_THAT(browser.texts(), Not(Contains("EOF")));
    }

    // From here start goes on to the base hook, and the same derived manager completes a transfer.
    refuse = false;
    BrowserStandIn browser(*derived);
    browser.answer(offer(*derived, shared(bytesOf(1000, 4))));
    ASSERT_TRUE(browser.waitForEnd());
    EXPECT_EQ(browser.notifyComplete(), "OK");
    ASSERT_TRUE(eventually([&] { return downloads.load() == 1; }));
    EXPECT_EQ(postedSize.load(), 1000u);
}

TEST_F(WebRTCManagerTest, PeerDyingMidTransferEndsWithErrorUncounted) {
    // Two seconds without progress ends the send after the peer dies.
    manager->setSendStallLimit(2s);
    // 48 MiB keeps the transfer well short of its end when the peer dies after 1 MiB.
    const std::string content(48 * 1048576, 'x');
    BrowserStandIn browser(*manager);
    const auto answerOffer = offer(*manager, shared(content));
    const auto peerId = answerOffer["peerId"].get<std::string>();
    browser.answer(answerOffer);
    ASSERT_TRUE(browser.waitForBytes(1048576));
    browser.die();
    ASSERT_TRUE(eventually([&] { return log->has("Error sending file: "); }));
    EXPECT_TRUE(forgotten(peerId));
    // The page got only part of the file, and nothing was counted.
    EXPECT_LT(browser.received().size(), content.size());
    EXPECT_EQ(downloads.load(), 0);
}

TEST_F(WebRTCManagerTest, ShutdownWhileTheBrowserIsGoneMidTransfer) {
    const std::string content(48 * 1048576, 'x');
    BrowserStandIn browser(*manager);
    browser.answer(offer(*manager, shared(content)));
    ASSERT_TRUE(browser.waitForBytes(1048576));
    browser.die();
    // Long enough for the sender's stack to fill up waiting for the dead peer.
    std::this_thread::sleep_for(1s);
    // Closing while a send is stuck logs no close error. The running transfer then ends with its
    // own send error.
    manager->closeWebRTC();
    EXPECT_FALSE(log->has("Error closing WebRTC connections: "));
    ASSERT_TRUE(eventually([&] { return log->has("Error sending file: "); }));
    EXPECT_EQ(downloads.load(), 0);
}

TEST_F(WebRTCManagerTest, ShutdownTellsABrowserMidTransferAtOnce) {
    const std::string content(48 * 1048576, 'y');
    BrowserStandIn browser(*manager);
    browser.answer(offer(*manager, shared(content)));
    ASSERT_TRUE(browser.waitForBytes(1048576));
    // Times how long the shutdown takes to reach a page that is still receiving.
    const auto start = std::chrono::steady_clock::now();
    manager->closeWebRTC();
    // Well before the page's own 20-second stall limit, the channel closes
    // in order, behind everything sent before it.
    ASSERT_TRUE(browser.waitForClose(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // "ERROR" went out first; this far end, unlike a browser, may drop a
    // message that arrives together with the channel's closing.
    EXPECT_THAT(stack->sent(0), Contains("ERROR"));
    // Any text the page did receive is only "ERROR", never "EOF".
    EXPECT_THAT(browser.texts(), Each(Eq("ERROR")));
    EXPECT_LT(browser.received().size(), content.size());
    EXPECT_EQ(downloads.load(), 0);
}

TEST_F(WebRTCManagerTest, TwoBrowsersAtOnceAreCountedTwice) {
    // Whole chunks: with two transfers in one process the far webrtcbin
    // sometimes hands a short message over amid the pieces of the large one
    // before it; what was sent, and in which order, is checked above.
    const auto first = bytesOf(4 * 262144, 5);
    // Both sizes are whole multiples of 262144, per the comment above.
    const auto second = bytesOf(3 * 262144, 6);
    BrowserStandIn one(*manager);
    BrowserStandIn two(*manager);
    const auto offerOne = offer(*manager, shared(first, "one"));
    const auto offerTwo = offer(*manager, shared(second, "two"));
    // Two offers from one manager get different peer ids.
    EXPECT_NE(offerOne["peerId"], offerTwo["peerId"]);
    one.answer(offerOne);
    two.answer(offerTwo);
    ASSERT_TRUE(one.waitForEnd(first.size()));
    ASSERT_TRUE(two.waitForEnd(second.size()));
    EXPECT_TRUE(one.received() == first);
    EXPECT_TRUE(two.received() == second);
    EXPECT_EQ(one.notifyComplete(), "OK");
    EXPECT_EQ(two.notifyComplete(), "OK");
    ASSERT_TRUE(eventually([&] { return downloads.load() == 2; }));
}

TEST_F(WebRTCManagerTest, CloseFromTheDownloadCallbackOnTheLoopDoesNotWaitForItself) {
    std::unique_ptr<TestManager> closing;
    std::atomic<bool> closed{false};
    // The download callback closes the manager that calls it. That closing may not wait for the
    // loop it is running on, or it would wait for itself.
    closing = makeManager([&] {
        ++downloads;
        closing->closeWebRTC();
        closed = true;
    });
    // A second peer that is never answered, so the shutdown has something left to drop.
    const auto waiting = offer(*closing, shared("other", "other"));
    BrowserStandIn browser(*closing);
    browser.answer(offer(*closing, shared("abc")));
    ASSERT_TRUE(browser.waitForEnd());
    EXPECT_EQ(browser.notifyComplete(), "OK");
    // closed is set only if closeWebRTC returned from inside the callback.
    ASSERT_TRUE(eventually([&] { return closed.load(); }));
    EXPECT_EQ(downloads.load(), 1);
    // The other, unanswered peer went with the shutdown.
    EXPECT_THROW(closing->getCandidates(waiting["peerId"].get<std::string>()), KeyError);
    EXPECT_FALSE(log->has("Error closing WebRTC connections: "));
    EXPECT_FALSE(log->has("Error in runAsync: "));
}

TEST_F(WebRTCManagerTest, CandidateQueueDrainsToNothingAndUnknownPeersRaise) {
    const auto peerId = offer(*manager, shared("abc"))["peerId"].get<std::string>();
    std::vector<json> queued;
    ASSERT_TRUE(eventually([&] {
        while (auto candidate = manager->getCandidates(peerId)) queued.push_back(*candidate);
        return !queued.empty() && queued.back()["candidate"] == "end-of-candidates";
    }));
    // Once drained, a known peer gives nullopt, while an unknown one throws KeyError.
    EXPECT_EQ(manager->getCandidates(peerId), std::nullopt);
    EXPECT_THROW(manager->getCandidates("0123456789abcdef0123456789abcdef"), KeyError);
}

// ---- signalling rules ----------------------------------------------------

TEST_F(WebRTCManagerTest, SignallingSkipsWhatItCannotUse) {
    // A real offered peer for the cases that need a known peer id.
    const auto peerId = offer(*manager, shared("abc"))["peerId"].get<std::string>();
    const std::string unknown = "ffffffffffffffffffffffffffffffff";
    // A well-formed host candidate with a literal IPv4 address.
    const std::string line = "candidate:1 1 UDP 2122252543 10.231.0.2 40000 typ host";
    struct Case {
        const char* what;
        // Each case names the manager method to call, as a pointer to a member that takes the JSON
        // and returns the page's answer text.
        std::string (WebRTCManager::*operation)(const json&);
        json data;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"answer without peer", &WebRTCManager::setAnswer, {{"sdp", "v=0"}}, "skip"},
        {"answer for unknown peer", &WebRTCManager::setAnswer, {{"peerId", unknown}}, "skip"},
        {"candidate without peer", &WebRTCManager::addCandidate, {{"candidate", line}}, "skip"},
        {"candidate for unknown peer",
         &WebRTCManager::addCandidate,
         {{"peerId", unknown}, {"candidate", line}},
         "skip"},
        {"missing candidate", &WebRTCManager::addCandidate, {{"peerId", peerId}}, "skip"},
        {"empty candidate",
         &WebRTCManager::addCandidate,
         {{"peerId", peerId}, {"candidate", "  "}},
         "skip"},
        {"end marker",
         &WebRTCManager::addCandidate,
         {{"peerId", peerId}, {"candidate", " end-of-candidates "}},
         "skip"},
        // Host names are never looked up: a browser's mDNS name, or a
        // stranger's name for the sharer's resolver.
        {"mDNS candidate",
         &WebRTCManager::addCandidate,
         {{"peerId", peerId},
          {"candidate", "candidate:2 1 udp 2122260223 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.local "
                        "54321 typ host"},
          {"sdpMLineIndex", 0}},
         "skip"},
        {"candidate naming a host",
         &WebRTCManager::addCandidate,
         {{"peerId", peerId}, {"candidate", "candidate:3 1 udp 1 intranet.example 9 typ host"}},
         "skip"},
        {"IPv6 candidate before the answer",
         &WebRTCManager::addCandidate,
         {{"peerId", peerId}, {"candidate", "candidate:4 1 udp 1 fd00::2 9 typ host"}},
         "OK"},
        {"candidate before the answer",
         &WebRTCManager::addCandidate,
         {{"peerId", peerId}, {"candidate", line}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}},
         "OK"},
        {"notice without peer", &WebRTCManager::notifyDownloadComplete, json::object(), "skip"},
        // A peer id that is no text names no peer, however it is built.
        {"answer with a nested peer id",
         &WebRTCManager::setAnswer,
         {{"peerId", json::array({json::array({json::array({peerId})})})}},
         "skip"},
        {"candidate with a numeric peer id",
         &WebRTCManager::addCandidate,
         {{"peerId", 12}, {"candidate", line}},
         "skip"},
        {"notice with an object for a peer id",
         &WebRTCManager::notifyDownloadComplete,
         {{"peerId", {{"id", peerId}}}},
         "skip"},
        {"notice that is no object", &WebRTCManager::notifyDownloadComplete, json::array(), "skip"},
        {"notice for unknown peer",
         &WebRTCManager::notifyDownloadComplete,
         {{"peerId", unknown}},
         "skip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every call runs on the manager's loop, and the returned text is compared as JSON.
        EXPECT_EQ(manager->runAsync([&] { return json((manager.get()->*c.operation)(c.data)); }),
                  c.result);
    }
    // Each skip for a missing or unknown peer leaves its own log message.
    EXPECT_TRUE(log->has("Missing peerId in answer data"));
    EXPECT_TRUE(log->has("setAnswer: Unknown peerId: " + unknown));
    EXPECT_TRUE(log->has("Missing peerId in candidate data"));
    EXPECT_THAT(log->messages(LogLevel::WARNING),
                Contains("addCandidate: Unknown peerId: " + unknown));
    EXPECT_TRUE(log->has("Missing peerId in download complete notification"));
    EXPECT_TRUE(log->has("notifyDownloadComplete: Unknown peerId: " + unknown));
    // The early candidate was dropped with a warning, not an error.
    EXPECT_THAT(log->messages(LogLevel::WARNING),
                Contains(HasSubstr("arrived before its remote description")));

    // A broken answer or candidate reaches the caller as the sender's mistake.
    for (const json& data : {json{{"peerId", peerId}, {"type", "answer"}},
                             json{{"peerId", peerId}, {"type", "answer"}, {"sdp", 42}},
                             json{{"peerId", peerId}, {"type", json::array()}, {"sdp", "v=0"}}}) {
        // An answer with no SDP, a numeric SDP, or a type that is no text each throws SignalError
        // rather than being skipped.
        SCOPED_TRACE(data.dump());
        EXPECT_THROW(manager->runAsync([&] { return json(manager->setAnswer(data)); }),
                     SignalError);
    }
    // A candidate line too short to parse throws SignalError too.
    EXPECT_THROW(manager->runAsync([&] {
        return json(manager->addCandidate({{"peerId", peerId}, {"candidate", "candidate:1 1"}}));
    }),
                 SignalError);
    // Handled, so warnings: nothing of this is a fault for the crash reports.
    EXPECT_THAT(log->messages(LogLevel::ERROR), Not(Contains(HasSubstr("runAsync"))));
}

TEST(WebRTCSignalBody, NestingIsBoundedBeforeAnythingIsBuilt) {
    using M = WebRTCManager;
    // An empty body reads as an empty object.
    EXPECT_EQ(M::parseSignalBody(""), json::object());
    EXPECT_EQ(M::parseSignalBody(R"({"peerId":"ab","clientInfo":{"browser":"x"}})")["peerId"],
              "ab");
    // Builds an object holding depth - 1 nested arrays, so its total depth is depth: nested(3) is
    // {"peerId":[[]]}, an object and two arrays.
    const auto nested = [](int depth) {
        return R"({"peerId":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    // Exactly MAX_SIGNAL_DEPTH is accepted; one level more is refused.
    EXPECT_NO_THROW(M::parseSignalBody(nested(M::MAX_SIGNAL_DEPTH)));
    EXPECT_THROW(M::parseSignalBody(nested(M::MAX_SIGNAL_DEPTH + 1)), SignalError);
    // About 200 KB of brackets, unbalanced as an attacker may send them.
    EXPECT_THROW(M::parseSignalBody(R"({"peerId":)" + std::string(200000, '[')), SignalError);
    // A body cut short is a decode error, not a depth error.
    EXPECT_THROW(M::parseSignalBody("{\"peerId\": "), JsonDecodeError);
}

// A stack whose one connection reports what the test says.
class ScriptedConnection : public detail::PeerConnection {
  public:
    // The connection reports the state it was given until setState changes it.
    explicit ScriptedConnection(std::string state) : state_(std::move(state)) {}
    void createDataChannel(const std::string&, bool) override {}
    std::string createOffer() override { return "v=0\r\n"; }
    void setRemoteDescription(const std::string&, const std::string& sdp) override {
        // Only the SDP "garbage" fails. The manager turns this ValueError into the SignalError
        // that EveryPeerMustOpenItsChannelByItsDeadline expects.
        if (sdp == "garbage") throw ValueError("Invalid session description");
    }
    void addRemoteCandidate(std::optional<unsigned>, const std::optional<std::string>&,
                            const std::string&) override {
        // Counts candidates that reached the connection, so a test can tell a skip from an add.
        ++added;
    }
    std::string connectionState() override {
        // The state is read on the manager's loop and written by the test, so both sides lock.
        std::lock_guard lock(mutex_);
        return state_;
    }
    void setState(std::string state) {
        std::lock_guard lock(mutex_);
        state_ = std::move(state);
    }
    // The channel never opens, so every scripted peer runs into its channel deadline.
    std::string channelState() override { return "connecting"; }
    bool hasSctpTransport() override { return false; }
    bool gatheringComplete() override { return false; }
    void waitForPendingEvents() override {}
    std::uint64_t bufferedAmount() override { return 0; }
    void setBufferedAmountLowThreshold(std::uint64_t) override {}
    void sendBinary(const std::uint8_t*, std::size_t) override {}
    void sendText(const std::string&) override {}
    void closeChannel() override {}
    void close() override {}
    std::atomic<int> added{0};

  private:
    std::mutex mutex_;
    std::string state_;
};

// Hands out scripted connections that start "connecting" and keeps a pointer to the newest. The
// manager owns the connection; last is valid only while the manager still holds it.
class ScriptedStack : public detail::WebRTCStack {
  public:
    std::unique_ptr<detail::PeerConnection> createPeerConnection(const std::string&,
                                                                 detail::PeerEvents) override {
        auto pc = std::make_unique<ScriptedConnection>("connecting");
        last = pc.get();
        return pc;
    }
    ScriptedConnection* last = nullptr;
};

TEST_F(WebRTCManagerTest, CandidatesForClosedOrFailedConnectionsAreSkipped) {
    auto stack = std::make_shared<ScriptedStack>();
    TestManager scripted({}, {}, stack);
    const std::string line = "candidate:1 1 UDP 2122252543 10.231.0.2 40000 typ host";
    // Only a connected peer takes the candidate; a failed or closed one skips it without adding.
    for (const std::string state : {"failed", "closed", "connected"}) {
        SCOPED_TRACE(state);
        const auto peerId = offer(scripted, shared("abc"))["peerId"].get<std::string>();
        const json data{{"peerId", peerId}, {"candidate", line}, {"sdpMLineIndex", 0}};
        // In one step on the loop, so that no sender sees the state first.
        const auto result = scripted.runAsync([&] {
            stack->last->setState(state);
            const auto answer = scripted.addCandidate(data);
            // The answer and the add count are read in the same loop step as the state change.
            return json{{"answer", answer}, {"added", stack->last->added.load()}};
        });
        EXPECT_EQ(result["answer"], state == "connected" ? "OK" : "skip");
        EXPECT_EQ(result["added"], state == "connected" ? 1 : 0);
    }
}

TEST_F(WebRTCManagerTest, EveryPeerMustOpenItsChannelByItsDeadline) {
    auto stack = std::make_shared<ScriptedStack>();
    TestManager scripted({}, {}, stack);
    // 600 ms for every peer to open its channel.
    scripted.setChannelOpenDeadline(600ms);
    // Sends an answer with the given SDP on the loop and returns the page's text.
    const auto answer = [&](const std::string& peerId, const std::string& sdp) {
        return scripted.runAsync([&] {
            return json(scripted.setAnswer({{"peerId", peerId}, {"type", "answer"}, {"sdp", sdp}}));
        });
    };
    // Three peers: one never answered, one answered well, and one first answered with an SDP that
    // fails.
    const auto unanswered = offer(scripted, shared("abc"))["peerId"].get<std::string>();
    const auto answered = offer(scripted, shared("abc"))["peerId"].get<std::string>();
    const auto garbled = offer(scripted, shared("abc"))["peerId"].get<std::string>();
    EXPECT_EQ(answer(answered, "v=0"), "OK");
    // A description that did not take leaves the peer open to a good answer,
    // and only one answer is taken.
    EXPECT_THROW(answer(garbled, "garbage"), SignalError);
    // After the failed description, the same peer still takes a good answer, but no second one.
    EXPECT_EQ(answer(garbled, "v=0"), "OK");
    EXPECT_EQ(answer(garbled, "v=0"), "skip");

    // None of them ever opens its channel: all three go.
    for (const auto& peerId : {unanswered, answered, garbled}) {
        // Each peer is dropped within 5 s, since none opens its channel by 600 ms.
        EXPECT_TRUE(eventually(
            [&] {
                try {
                    scripted.getCandidates(peerId);
                    return false;
                } catch (const KeyError&) {
                    return true;
                }
            },
            5s))
            << peerId;
    }
    // Which message is logged depends on whether the peer was ever answered.
    EXPECT_TRUE(log->has("No answer for peer " + unanswered));
    EXPECT_TRUE(log->has("No connection for peer " + answered));
}

TEST_F(WebRTCManagerTest, OffersBeyondTheLimitsAreRefused) {
    auto stack = std::make_shared<ScriptedStack>();
    TestManager scripted({}, {}, stack);
    const auto path = shared("abc");
    const auto refused = [&] {
        try {
            offer(scripted, path);
            return false;
        } catch (const OfferRefusedError&) {
            return true;
        }
    };

    // Waiting offers: the cap holds until one of them goes.
    scripted.setOfferLimits(3, 100);
    std::vector<std::string> peers;
    // Three offers fill the cap, so the fourth is refused.
    for (int i = 0; i < 3; ++i) peers.push_back(offer(scripted, path)["peerId"].get<std::string>());
    EXPECT_TRUE(refused());
    // An answer alone does not free a place: the peer is still waiting for its connection.
    scripted.runAsync([&] {
        return json(scripted.setAnswer({{"peerId", peers[0]}, {"type", "answer"}, {"sdp", "v=0"}}));
    });
    EXPECT_TRUE(refused()) << "answered is not yet connected";
    // closeWebRTC drops every peer, so offers are taken again.
    scripted.closeWebRTC();
    EXPECT_FALSE(refused());

    // Offers per second: refused within the second, taken again after it.
    scripted.closeWebRTC();
    scripted.setOfferLimits(100, 2);
    std::this_thread::sleep_for(1100ms);
    // Two offers fit within one second; the third is refused, and after a further 1.1 s an offer
    // is taken again.
    EXPECT_FALSE(refused());
    EXPECT_FALSE(refused());
    EXPECT_TRUE(refused());
    std::this_thread::sleep_for(1100ms);
    EXPECT_FALSE(refused());

    // Refusals are logged as warnings, never as errors.
    EXPECT_THAT(log->messages(LogLevel::WARNING),
                Contains("Error in runAsync: Too many offers within one second"));
    EXPECT_THAT(log->messages(LogLevel::WARNING),
                Contains("Error in runAsync: Too many offers waiting for their connection"));
    EXPECT_THAT(log->messages(LogLevel::ERROR), Not(Contains(HasSubstr("Too many offers"))));
}

// ---- the loop --------------------------------------------------------------

TEST_F(WebRTCManagerTest, RunAsyncRaisesFailuresAndTimeOuts) {
    EXPECT_EQ(manager->runAsync([] { return json(42); }), 42);
    // An exception inside the operation is rethrown to the caller and logged.
    EXPECT_THROW(manager->runAsync([]() -> json { throw ValueError("bad input"); }), ValueError);
    EXPECT_TRUE(log->has("Error in runAsync: bad input"));

    // The first operation blocks the loop until release is set.
    std::promise<void> release;
    auto released = release.get_future().share();
    // The caller stops waiting after 50 ms, but the operation keeps running on the loop.
    EXPECT_THROW(manager->runAsync(
                     [released] {
                         released.wait();
                         return json();
                     },
                     50ms),
                 TimeoutError);
    // Queued behind the blocked operation, this one is given up before its turn...
    std::atomic<bool> ran{false};
    // This one is still queued when its 50 ms pass, so it is dropped without running.
    EXPECT_THROW(manager->runAsync(
                     [&ran] {
                         ran = true;
                         return json();
                     },
                     50ms),
                 TimeoutError);
    // ...while the one already running goes on and the loop serves again.
    release.set_value();
    // Once released, the loop runs new work; the dropped operation never ran.
    EXPECT_EQ(manager->runAsync([] { return json("again"); }), "again");
    EXPECT_FALSE(ran.load());
    EXPECT_THAT(log->messages(LogLevel::ERROR), Contains(HasSubstr("Error in runAsync: ")));
}

TEST_F(WebRTCManagerTest, MissingStackMakesTheManagerUnavailable) {
    // The program's module, found beside the core library and loaded on the
    // manager's loop: available() waits for that.
    WebRTCManager loaded({}, {});
    EXPECT_TRUE(loaded.available());
    EXPECT_EQ(loaded.iceServers(), std::vector<std::string>{});

    // A module path that does not exist gives no stack and a reason that names the path.
    const auto missing = detail::loadWebRTCStack(dir / "no-such-module.so");
    ASSERT_EQ(missing.stack, nullptr);
    // The reason is passed on so that the manager's warning can name it.
    TestManager unavailable({}, {}, missing.stack, missing.reason);
    EXPECT_FALSE(unavailable.available());
    try {
        offer(unavailable, shared("abc"));
        ADD_FAILURE() << "an offer without a stack";
    } catch (const RuntimeError& e) {
        // An offer throws RuntimeError with this exact text.
        EXPECT_STREQ(e.what(), "WebRTC is not available");
    }
    EXPECT_THAT(
        log->messages(LogLevel::WARNING),
        Contains(AllOf(HasSubstr("WebRTC is not available"), HasSubstr("no-such-module.so"))));
    // Closing a manager that has no stack must still be possible.
    unavailable.closeWebRTC();
}

TEST(WebRTCManagerSettings, StunServersComeFromTheEnvironment) {
    {
        // With the variable unset, there are five default servers, each "stun:" and ending in the
        // port listed at its position.
        ScopedEnv unset{WebRTCManager::STUN_SERVERS_ENV, std::nullopt};
        WebRTCManager manager({}, {}, nullptr);
        const auto servers = manager.iceServers();
        ASSERT_EQ(servers.size(), 5u);
        const std::vector<std::string> ports = {":19302", ":3478", ":443", ":80", ":443"};
        for (std::size_t i = 0; i < servers.size(); ++i) {
            EXPECT_EQ(servers[i].rfind("stun:", 0), 0u);
            EXPECT_TRUE(servers[i].ends_with(ports[i])) << servers[i];
        }
    }
    // Surrounding and repeated whitespace is dropped, and the rest is split into servers in order.
    ScopedEnv local{WebRTCManager::STUN_SERVERS_ENV,
                    " stun:10.231.0.1:3478  stun:10.231.0.2:3478 "};
    WebRTCManager manager({}, {}, nullptr);
    EXPECT_EQ(manager.iceServers(),
              (std::vector<std::string>{"stun:10.231.0.1:3478", "stun:10.231.0.2:3478"}));
}

// ---- with the download server --------------------------------------------

class WebRTCServerTest : public test::ServerTest {
  protected:
    // Every share path begins with the test's UID.
    std::string prefix = std::string("/") + test::UID;
    ScopedEnv stun{WebRTCManager::STUN_SERVERS_ENV, ""};

    std::string post(const std::string& path, const json& body) {
        return test::roundTrip(port, test::requestText("POST", prefix + path, {}, body.dump()))
            .body;
    }

    BrowserStandIn::Signalling overHttp() {
        return {[this](const json& data) { return post("/answer", data); },
                [this](const json& data) { return post("/candidate", data); },
                [this](const json& data) { return post("/complete", data); },
                [this](const std::string& peerId) -> std::optional<json> {
                    const auto response = get(prefix + "/candidate?peer=" + peerId);
                    if (response.status() == 204) return std::nullopt;
                    if (response.status() != 200) throw std::runtime_error(response.statusLine);
                    return json::parse(response.body);
                }};
    }
};

// The page's whole road: offer, answer and candidates over HTTP, the file on
// the channel, the completion notice, and the download limit reached on the
// manager's own thread ends the share.
TEST_F(WebRTCServerTest, DirectDownloadOverTheSignallingEndpointsEndsAtTheLimit) {
    testing::internal::CaptureStdout();
    // The share allows one download, so the completed transfer stops the server.
    startServer(handlerClassOf<DownloadHandler>(), 1);
    const auto offerResponse = get(prefix + "/offer", {"User-Agent: Mozilla/5.0 Firefox/120.0"});
    ASSERT_EQ(offerResponse.status(), 200) << offerResponse.body;
    const auto answerOffer = json::parse(offerResponse.body);

    BrowserStandIn browser(overHttp());
    // The client info sent with the answer, as a page sends it.
    browser.answer(
        answerOffer,
        {{"browser", "firefox"}, {"domain", "1234.tunnel.example"}, {"isLocalConnection", false}});
    ASSERT_TRUE(browser.waitForEnd());
    EXPECT_THAT(browser.texts(), ElementsAre("EOF"));
    EXPECT_TRUE(browser.received() == sharedContent);
    EXPECT_EQ(browser.notifyComplete(), "OK");
    // The server stops by itself once the one allowed download is counted.
    ASSERT_TRUE(waitForStop());
    EXPECT_EQ(server->downloadCount(), 1);
    const auto out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("Finish transfer "));
    EXPECT_THAT(out, HasSubstr("Maximum downloads (1) reached. Shutting down server."));
}

// The page asks for stripes in the offer's query; the server makes at most
// MAX_STRIPES and reads anything but a plain number as one connection.
TEST_F(WebRTCServerTest, AnOfferComesInAsManyStripesAsAskedUpToTheLimit) {
    startServer(handlerClassOf<DownloadHandler>(), 0);
    // An empty, non-numeric, zero, negative or partly numeric value gives one plain offer. 99 is
    // cut down to MAX_STRIPES.
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"", 1}, {"?stripes=2", 2}, {"?stripes=99", WebRTCManager::MAX_STRIPES},
        {"?stripes=abc", 1}, {"?stripes=-1", 1}, {"?stripes=0", 1}, {"?stripes=2x", 1}};
    for (const auto& [query, count] : cases) {
        SCOPED_TRACE(query);
        const auto response = get(prefix + "/offer" + query);
        ASSERT_EQ(response.status(), 200) << response.body;
        const auto offer = json::parse(response.body);
        if (count == 1) {
            // A single-connection offer carries no "stripes" list.
            EXPECT_FALSE(offer.contains("stripes")) << offer.dump();
        } else {
            ASSERT_EQ(offer["stripes"].size(), count);
            EXPECT_EQ(offer["stripes"][0]["peerId"], offer["peerId"]);
        }
    }
}

// Anyone holding the link reaches these paths: what they post may refuse a
// request, never end the share.
TEST_F(WebRTCServerTest, HostileSignallingBodiesAreRefusedAndTheShareServesOn) {
    startServer(handlerClassOf<DownloadHandler>(), 0);
    // Nesting 100000 levels deep, far past MAX_SIGNAL_DEPTH.
    const std::string deep = R"({"peerId": )" + std::string(100000, '[') +
                             std::string(100000, ']') + "}";
    const auto offerResponse = get(prefix + "/offer");
    ASSERT_EQ(offerResponse.status(), 200) << offerResponse.body;
    const auto peerId = json::parse(offerResponse.body)["peerId"].get<std::string>();
    struct Case {
        std::string path;
        std::string body;
        int status;
        std::string text;
    };
    // Bodies that are too deep, or an answer whose SDP is no text, get 400. A peer id or candidate
    // of the wrong type is skipped with 200.
    const std::vector<Case> cases = {
        {"/answer", deep, 400, ""},
        {"/candidate", deep, 400, ""},
        {"/complete", deep, 400, ""},
        {"/complete", R"({"peerId": [[["x"]]]})", 200, "skip"},
        {"/answer", json{{"peerId", peerId}, {"type", "answer"}, {"sdp", {1}}}.dump(), 400, ""},
        {"/candidate", json{{"peerId", peerId}, {"candidate", 7}}.dump(), 200, "skip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body.substr(0, 60));
        const auto response =
            test::roundTrip(port, test::requestText("POST", prefix + c.path, {}, c.body));
        EXPECT_EQ(response.status(), c.status) << response.statusLine;
        if (!c.text.empty()) {
            EXPECT_EQ(response.body, c.text);
        }
    }
    // The share still makes offers and serves the file after every refused request.
    EXPECT_EQ(get(prefix + "/offer").status(), 200);
    EXPECT_EQ(get(prefix + "/download").status(), 200);
}

// A page whose direct attempt never connected names it when it fetches the
// file: the sharer gets one line on that link transfer, and the attempt is
// dropped at once. Other names are no reason for a line.
TEST_F(WebRTCServerTest, AFallBackToTheLinkIsOneLineAndDropsTheAttempt) {
    testing::internal::CaptureStdout();
    startServer(handlerClassOf<DownloadHandler>(), 0);
    const auto offerResponse = get(prefix + "/offer");
    ASSERT_EQ(offerResponse.status(), 200) << offerResponse.body;
    const auto peerId = json::parse(offerResponse.body)["peerId"].get<std::string>();

    // The same known peer twice, an unknown id, and an empty one; each still gets the whole file.
    const std::vector<std::string> queries = {"?peer=" + peerId, "?peer=" + peerId,
                                              "?peer=" + std::string(32, 'f'), "?peer="};
    for (const auto& query : queries) {
        SCOPED_TRACE(query);
        const auto response = get(prefix + "/download" + query);
        EXPECT_EQ(response.status(), 200);
        EXPECT_TRUE(response.body == sharedContent);
    }
    // The first fetch naming the peer dropped its attempt, so polling for it gives 404.
    const auto poll = get(prefix + "/candidate?peer=" + peerId);
    EXPECT_EQ(poll.status(), 404);
    EXPECT_THAT(poll.body, HasSubstr("Unknown peer"));
    const auto out = testing::internal::GetCapturedStdout();
    const std::string line = "#1 via link: no direct path, the recipient switched to the link";
    EXPECT_THAT(out, HasSubstr(line));
    // The line appears once, although the peer was named twice.
    EXPECT_EQ(out.find("switched to the link"), out.rfind("switched to the link")) << out;
}

TEST_F(WebRTCServerTest, AnOfferBurstIsAnsweredWithServiceUnavailableBeyondTheLimit) {
    startServer(handlerClassOf<DownloadHandler>(), 0);
    // Eight clients at once, five offers each: more would only meet the
    // listen backlog.
    std::vector<std::future<std::vector<int>>> clients;
    // Eight parallel clients with five offers each, 40 requests in all.
    for (int i = 0; i < 8; ++i)
        clients.push_back(std::async(std::launch::async, [this] {
            std::vector<int> statuses;
            for (int n = 0; n < 5; ++n) statuses.push_back(get(prefix + "/offer").status());
            return statuses;
        }));
    std::map<int, int> counts;
    for (auto& client : clients)
        for (const int status : client.get()) ++counts[status];
    SCOPED_TRACE(::testing::PrintToString(counts));
    // A slow machine may spread the burst over more than one second; the
    // cap on waiting offers holds regardless.
    EXPECT_GE(counts[200], static_cast<int>(WebRTCManager::MAX_OFFERS_PER_SECOND));
    EXPECT_LE(counts[200], static_cast<int>(WebRTCManager::MAX_WAITING_OFFERS));
    // Every request that did not succeed got 503, so no status other than 200 or 503 occurs.
    EXPECT_EQ(counts[503], 40 - counts[200]);
    // A burst of offers does not stop the link download.
    EXPECT_EQ(get(prefix + "/download").status(), 200);
}

class UnavailableWebRTCServerTest : public test::ServerTest {};

TEST_F(UnavailableWebRTCServerTest, PageIsServedWithWebRTCOffAndOffersFail) {
    // Every manager made has no stack, with "test" as its reason.
    WebRTCManagerClass unavailable = [](WebRTCManager::LoggerCallback logger,
                                        WebRTCManager::DownloadCallback download) {
        return std::make_unique<WebRTCManager>(std::move(logger), std::move(download), nullptr,
                                               "test");
    };
    ServerOptions serverOptions = options();
    serverOptions.webRTCManagerClass = unavailable;
    startServer(std::move(serverOptions));

    const std::string browser = "User-Agent: Mozilla/5.0 Chrome/120.0";
    // The page is served with WebRTC off, even when the query asks for it.
    for (const std::string query : {"", "?webrtc=on"}) {
        const auto page = get(std::string("/") + test::UID + query, {browser});
        EXPECT_EQ(page.status(), 200);
        EXPECT_THAT(page.body, HasSubstr("const DISABLE_WEBRTC = true;")) << query;
    }
    // An offer request fails with 500 when there is no stack.
    EXPECT_EQ(get(std::string("/") + test::UID + "/offer", {browser}).status(), 500);
}

}  // namespace
}  // namespace pwg
