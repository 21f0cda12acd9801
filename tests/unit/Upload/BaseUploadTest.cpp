#include <gtest/gtest.h>

#include "addons/Upload/CreateUploadStrategy.hpp"
#include "addons/Upload/PullUpload.hpp"
#include "addons/Upload/PushUpload.hpp"
#include "bases/Http/HttpErrors.hpp"
#include "support/TestEnvironment.hpp"
#include "unit/Upload/FakeService.hpp"

namespace pwg::upload {
namespace {

using test::FakeService;

class BaseUploadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pwg::test::writeFile(dir.path() / "report.pdf", std::string(3000, 'x'));
        file = (dir.path() / "report.pdf").string();
    }

    FakeService service;
    pwg::test::TempDir dir;
    std::string file;
    PullUpload strategy{"SERIAL-1", service.services()};
};

TEST_F(BaseUploadTest, RetryRuleBacksOffOnHttpFailuresAndGivesUp) {
    int calls = 0;
    const Json reply = strategy._retryApiCall([&]() -> Json {
        ++calls;
        throw ConnectionError("Connection refused (http://service.invalid/api/upload/end)");
    });
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(*service.sleeps, (std::vector<double>{1, 2, 4}));
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["message"],
              "Network error after 4 attempts: Connection refused "
              "(http://service.invalid/api/upload/end)");
}

TEST_F(BaseUploadTest, RetryRuleRetriesEveryHttpLevelFailureButNotARefusal) {
    int calls = 0;
    const Json recovered = strategy._retryApiCall([&]() -> Json {
        ++calls;
        if (calls == 1) throw TimeoutError("timed out");
        if (calls == 2) throw HttpStatusError("500 Server Error", HttpResponse{500, "", {}}, "u");
        if (calls == 3) throw JsonDecodeError("not JSON");
        return Json{{"success", false}, {"message", "refused, but answered"}};
    });
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(recovered["message"], "refused, but answered");  // a reply is never retried

    calls = 0;
    service.sleeps->clear();
    const Json refused = strategy._retryApiCall([&]() -> Json {
        ++calls;
        throw UnauthenticatedError("401 Client Error", 401);
    });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(service.sleeps->empty());
    EXPECT_EQ(refused["message"], "API call error: 401 Client Error");
}

TEST_F(BaseUploadTest, ContextTokenFollowsTheReplies) {
    service.signedClient->reply({{"success", true}, {"context", "c1"}});
    strategy.tell("Ab3dE6gH", file, "6 hours", "https://t.example/Ab3dE6gH");
    EXPECT_EQ(strategy.serverContext(), "c1");

    const auto& announce = service.signedClient->calls().at(0);
    EXPECT_EQ(announce.endpoint, "upload");
    EXPECT_EQ(announce.params, (QueryParams{{"t", "6 hours"},
                                            {"uid", "Ab3dE6gH"},
                                            {"size", "3000"},
                                            {"serialNumber", "SERIAL-1"},
                                            {"filename", "report.pdf"},
                                            {"link", "https://t.example/Ab3dE6gH"},
                                            {"mode", "pull"}}));
    EXPECT_FALSE(announce.timeout.has_value());

    // A later reply without a context keeps the stored one and later calls carry it.
    service.signedClient->reply({{"success", true}, {"link", "https://s/f"}});
    strategy.end("Ab3dE6gH", 3000, "report.pdf", "6 hours");
    EXPECT_EQ(strategy.serverContext(), "c1");
    const auto& ended = service.signedClient->calls().at(1);
    EXPECT_EQ(ended.endpoint, "upload/end");
    EXPECT_EQ(ended.params.at("context"), "c1");
    EXPECT_EQ(ended.params.at("mode"), "pull");
    EXPECT_EQ(ended.timeout, 60.0);

    // A new announcement without a context clears it.
    service.signedClient->reply({{"success", true}});
    strategy.tell("Zz3dE6gH", file, "6 hours", std::nullopt);
    EXPECT_FALSE(strategy.serverContext().has_value());
    EXPECT_FALSE(service.signedClient->calls().at(2).params.contains("link"));
}

TEST_F(BaseUploadTest, AnnouncementFailureBecomesARefusalReply) {
    service.signedClient->fail(RuntimeError("You need to use this feature after login."));
    const Json reply = strategy.tell("Ab3dE6gH", file, "6 hours", std::nullopt);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["message"], "You need to use this feature after login.");
}

TEST_F(BaseUploadTest, ReadinessPollDecidesOnOkFailOrRefusal) {
    struct Case {
        const char* name;
        std::vector<Json> replies;
        bool ready;
        std::size_t waits;
    };
    const Json pending{{"success", true}, {"status", "pending"}};
    const std::vector<Case> cases = {
        {"ok at once", {{{"success", true}, {"status", "ok"}}}, true, 0},
        {"pending then ok", {pending, pending, {{"success", true}, {"status", "ok"}}}, true, 2},
        {"explicit fail", {pending, {{"success", true}, {"status", "fail"}}}, false, 1},
        {"refused", {{{"success", false}, {"message", "no such upload"}}}, false, 0},
        {"never ready", std::vector<Json>(10, pending), false, 9},
    };
    for (const auto& c : cases) {
        FakeService fresh;
        PullUpload poller("SERIAL-1", fresh.services());
        poller.setServerContext("ctx");
        for (const auto& reply : c.replies) fresh.plain->reply(reply);
        EXPECT_EQ(poller._waitForServerReady("Ab3dE6gH", "report.pdf", 3000), c.ready) << c.name;
        EXPECT_EQ(fresh.sleeps->size(), c.waits) << c.name;
        for (double wait : *fresh.sleeps) EXPECT_EQ(wait, 3.0) << c.name;
        const auto& call = fresh.plain->calls().at(0);
        EXPECT_EQ(call.endpoint, "upload/valid");
        EXPECT_EQ(call.timeout, 3.0);
        EXPECT_EQ(call.params, (QueryParams{{"uid", "Ab3dE6gH"},
                                            {"serialNumber", "SERIAL-1"},
                                            {"filename", "report.pdf"},
                                            {"size", "3000"},
                                            {"context", "ctx"}}));
    }
}

TEST_F(BaseUploadTest, ReadinessPollRetriesAfterANetworkFailure) {
    service.plain->fail(ConnectionError("Connection refused"));
    service.plain->reply({{"success", true}, {"status", "ok"}});
    EXPECT_TRUE(strategy._waitForServerReady("Ab3dE6gH", "report.pdf", 3000));
    EXPECT_EQ(service.plain->calls().size(), 2u);
}

TEST_F(BaseUploadTest, PublishShowsLinkExpiryAndSettingsAddress) {
    service.signedClient->reply({{"success", true}});
    strategy.tell("Ab3dE6gH", file, "24 hours", std::nullopt);
    UploadResult result(true, "https://files.example/f/abc?until=2025_01_31-18_30&x=1");
    ::testing::internal::CaptureStdout();
    strategy.publish(result);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("https://files.example/f/abc?until=2025_01_31-18_30&x=1\n"),
              std::string::npos);
    EXPECT_NE(printed.find("Your file will be stored on our servers until 2025-01-31 18:30\n"),
              std::string::npos);
    EXPECT_NE(printed.find("\nhttps://files.example/f/abc/settings\n"), std::string::npos);

    // Without an expiry in the link the retention still tells how long.
    UploadResult plain(true, "https://files.example/f/abc");
    ::testing::internal::CaptureStdout();
    strategy.publish(plain);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                  "Your file will be stored on our servers for 24 hours\n"),
              std::string::npos);
}

TEST(UploadStrategies, ModesAndFallBacks) {
    FakeService service;
    PushUpload push("SERIAL-1", service.services());
    EXPECT_FALSE(push.requireServer());
    auto fallback = push.createFallbackStrategy();
    ASSERT_NE(fallback, nullptr);
    EXPECT_TRUE(fallback->requireServer());
    EXPECT_EQ(fallback->createFallbackStrategy(), nullptr);
}

}  // namespace
}  // namespace pwg::upload

namespace pwg::upload {
namespace {

TEST(UploadStrategies, UploadMethodChoosesTheStrategy) {
    struct Case {
        std::optional<std::string> variable;
        std::optional<std::string> preferred;
        bool pull;
        bool announced;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, false, false},
        {std::nullopt, "pull", true, false},
        {"PULL", std::nullopt, true, true},
        {"Pull", "push", true, true},
        {"push", "pull", false, true},
        {"sideways", std::nullopt, false, true},
    };
    for (const auto& c : cases) {
        pwg::test::ScopedEnv env("UPLOAD_METHOD", c.variable);
        test::FakeService service;
        ::testing::internal::CaptureStdout();
        auto strategy = createUploadStrategy("SERIAL-1", c.preferred, service.services());
        const std::string printed = ::testing::internal::GetCapturedStdout();
        const std::string label = c.variable.value_or("(unset)");
        EXPECT_EQ(strategy->requireServer(), c.pull) << label;
        if (c.announced)
            EXPECT_EQ(printed, "UPLOAD_METHOD environment variable detected, using " +
                                   *c.variable + " method to upload.\n")
                << label;
        else
            EXPECT_EQ(printed, "") << label;
    }
}

}  // namespace
}  // namespace pwg::upload
