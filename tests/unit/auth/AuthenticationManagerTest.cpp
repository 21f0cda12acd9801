#include "addons/auth/AuthenticationManager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "addons/auth/AuthPoller.hpp"
#include "bases/Kernel/Interrupt.hpp"
#include "bases/Utils/Base64.hpp"

namespace pwg {
namespace {

using namespace std::chrono_literals;

// base64url without padding of the payload followed by a 96-byte signature,
// the way a v3.public token carries it.
std::string tokenBody(const std::string& payload, std::size_t signatureBytes = 96) {
    Bytes raw(payload.begin(), payload.end());
    raw.resize(raw.size() + signatureBytes, 0x5a);
    std::string text = base64Encode(raw);
    for (auto& c : text) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

TEST(SessionToken, DecodesThePayloadAndRefusesEveryOtherForm) {
    const std::string claims = R"({"email":"a@b.test","deviceId":"d","nonce":"n"})";
    EXPECT_EQ(AuthenticationManager::decodeSessionToken("v3.public." + tokenBody(claims))["nonce"],
              "n");

    const struct {
        std::optional<std::string> token;
        const char* message;
    } refused[] = {
        {std::nullopt, "[ERROR] No token provided"},
        {"v2.public." + tokenBody(claims), "[ERROR] Invalid PASETO v3 public token format"},
        {"v3.local." + tokenBody(claims), "[ERROR] Invalid PASETO v3 public token format"},
        {"v3public" + tokenBody(claims), "[ERROR] Invalid PASETO v3 public token format"},
        {"v3.public.!!!!", "[ERROR] Invalid PASETO v3 public token format"},
        // Exactly the signature and nothing before it.
        {"v3.public." + tokenBody(""), "[ERROR] Payload too short, invalid v3.public token"},
        {"v3.public." + tokenBody("not json"), "[ERROR] Session token payload is not JSON"},
    };
    for (const auto& row : refused) {
        try {
            AuthenticationManager::decodeSessionToken(row.token);
            ADD_FAILURE() << "accepted " << row.token.value_or("(none)");
        } catch (const SessionTokenError& e) {
            EXPECT_STREQ(e.what(), row.message) << row.token.value_or("(none)");
        }
    }
}

TEST(AuthenticationManagerText, CodePageAddressAndLoginSessionId) {
    EXPECT_EQ(AuthenticationManager::percentEncode("a+b@x.test"), "a%2Bb%40x.test");
    EXPECT_EQ(AuthenticationManager::percentEncode("ü ~/_.-"), "%C3%BC%20~/_.-");

    // A whole second leaves the fraction out; anything else has six digits.
    std::tm local{};
    local.tm_year = 2025 - 1900;
    local.tm_mon = 0;
    local.tm_mday = 31;
    local.tm_hour = 12;
    local.tm_isdst = -1;
    const auto second = std::chrono::system_clock::from_time_t(std::mktime(&local));
    EXPECT_EQ(AuthenticationManager::loginSessionText(second), "2025-01-31 12:00:00");
    EXPECT_EQ(AuthenticationManager::loginSessionText(second + 5us), "2025-01-31 12:00:00.000005");
    // The time alone would let another party guess the login's session id.
    const std::string id = AuthenticationManager::makeLoginSessionId(second);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(id, AuthenticationManager::makeLoginSessionId(second));
    EXPECT_NE(id, auth::blake2bHex("2025-01-31 12:00:00", 16));
}

// A stand-in for the service's poll endpoint: answers the queued replies in
// turn, then the last one again, and records the queries.
class PollService : public APIHandler {
  public:
    explicit PollService(std::vector<Json> replies) : replies_(std::move(replies)) {}
    std::string getServerURL() const override { return "http://service.test"; }
    Json get(const std::string&, const QueryParams& params, const std::optional<std::string>&,
             const RequestOptions&) override {
        std::lock_guard lock(mutex_);
        queries.push_back(params);
        const Json reply = replies_[std::min(next_, replies_.size() - 1)];
        ++next_;
        return reply;
    }
    Json post(const std::string&, const RequestData&, const Json*,
              const std::optional<std::string>&, bool, const RequestOptions&) override {
        return {};
    }
    Json put(const std::string&, const RequestData&, const std::optional<std::string>&,
             const RequestOptions&) override {
        return {};
    }
    std::size_t calls() {
        std::lock_guard lock(mutex_);
        return queries.size();
    }
    std::vector<QueryParams> queries;

  private:
    std::mutex mutex_;
    std::vector<Json> replies_;
    std::size_t next_ = 0;
};

TEST(AuthPoller, EmailPhaseWaitsForBothMembersAndSendsTheSession) {
    auto service = std::make_shared<PollService>(std::vector<Json>{
        Json{{"status", "pending"}}, Json{{"token", "q"}}, Json{{"token", "q"}, {"email", "a@b"}}});
    AuthPoller poller({.apiHandler = service, .deviceId = "pub", .clientVersion = "3.6",
                       .session = "s", .interval = 10ms});
    poller.start();
    const auto result = poller.waitForResult(5s);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["email"], "a@b");
    EXPECT_EQ(service->calls(), 3u);
    EXPECT_EQ(service->queries[0],
              (QueryParams{{"deviceId", "pub"}, {"clientVersion", "3.6"}, {"session", "s"}}));
}

TEST(AuthPoller, CodePhaseCompletesOnTokenAlone) {
    auto service = std::make_shared<PollService>(std::vector<Json>{Json{{"token", "t"}}});
    AuthPoller poller({.apiHandler = service, .deviceId = "pub", .clientVersion = "3.6",
                       .token = "q", .email = "a@b", .interval = 10ms});
    poller.start();
    ASSERT_TRUE(poller.waitForResult(5s));
    EXPECT_EQ(service->queries[0].at("token"), "q");
    EXPECT_EQ(service->queries[0].at("email"), "a@b");
}

TEST(AuthPoller, TimeOutAndInterruptStopThePoller) {
    auto service = std::make_shared<PollService>(std::vector<Json>{Json{{"status", "pending"}}});
    {
        AuthPoller poller({.apiHandler = service, .deviceId = "pub", .interval = 10ms});
        poller.start();
        EXPECT_FALSE(poller.waitForResult(100ms));
        EXPECT_FALSE(poller.isRunning());
    }
    AuthPoller poller({.apiHandler = service, .deviceId = "pub", .interval = 2s});
    poller.start();
    std::thread press([] {
        std::this_thread::sleep_for(100ms);
        interrupt::request();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(poller.waitForResult(std::nullopt), UserInterrupt);
    press.join();
    interrupt::clear();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_FALSE(poller.isRunning());
}

}  // namespace
}  // namespace pwg
