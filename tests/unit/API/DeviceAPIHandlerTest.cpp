#include "addons/API/DeviceAPIHandler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>

#include <nlohmann/json.hpp>

#include "addons/auth/Cryptography.hpp"
#include "bases/Http/HttpErrors.hpp"
#include "support/LoopbackHttpServer.hpp"

namespace pwg {
namespace {

using test::LoopbackHttpServer;
using test::RecordedRequest;
using test::ScriptedReply;

// A bound device with a real key pair, talking to a loopback service.
class DeviceAPIHandlerTest : public ::testing::Test {
  protected:
    DeviceAPIHandlerTest()
        : server_(
              [](const RecordedRequest&) { return ScriptedReply::json(R"({"success":true})"); }),
          crypto_(std::make_shared<const CryptoInterface>()),
          keys_(crypto_->generateKeyPair()) {}

    DeviceCredentials credentials() const {
        return {"v3.public.session", "0123456789abcdef0123456789abcdef", keys_.privateKey, crypto_,
                1765767600};
    }

    DeviceAPIHandler handler(DeviceAPIHandler::Clock clock = {}) {
        return DeviceAPIHandler(server_.baseUrl(), credentials(), std::move(clock));
    }

    // The message the service rebuilds from what it received.
    static std::string rebuiltMessage(const RecordedRequest& request, const std::string& path) {
        const std::string& body = request.body;
        const std::string hashed =
            body.size() <= 256 ? body : body.substr(0, 128) + body.substr(body.size() - 128);
        return request.method + " " + path + "\n" + request.header("X-PWG-Timestamp").value_or("") +
               "\n" + auth::blake2bHex(hashed, 64);
    }

    bool verifies(const RecordedRequest& request, const std::string& path) const {
        return crypto_->verifySignature(rebuiltMessage(request, path),
                                        request.header("X-PWG-Signature").value_or(""),
                                        keys_.publicKey);
    }

    LoopbackHttpServer server_;
    std::shared_ptr<const CryptoInterface> crypto_;
    KeyPair keys_;
};

TEST_F(DeviceAPIHandlerTest, SignedGetCarriesTokenTimeAndSignatureOverPathWithoutParams) {
    auto device = handler();
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    EXPECT_EQ(device.get("upload", {{"uid", "abc"}, {"size", "10"}}).at("success"), true);
    const auto request = server_.lastRequest();

    EXPECT_EQ(request.target, "/api/upload?size=10&uid=abc");
    EXPECT_EQ(request.header("Authorization"), "Bearer v3.public.session");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    const auto timestamp = std::stoll(request.header("X-PWG-Timestamp").value_or("0"));
    EXPECT_GE(timestamp, before);
    EXPECT_LE(timestamp, before + 60);
    EXPECT_TRUE(verifies(request, "/api/upload"));
    EXPECT_FALSE(verifies(request, "/api/upload?size=10&uid=abc"));
    EXPECT_FALSE(request.header("deviceId").has_value());
}

TEST_F(DeviceAPIHandlerTest, ParametersDoNotChangeWhatIsSigned) {
    auto device = handler([] { return std::int64_t{1765767600}; });
    device.get("upload/end", {{"uid", "one"}});
    device.get("upload/end", {{"uid", "two"}, {"extra", "x"}});
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The first request's signature verifies over the message rebuilt from the second.
    RecordedRequest swapped = requests[1];
    for (auto& [name, value] : swapped.headers) {
        if (name == "X-PWG-Signature") value = *requests[0].header("X-PWG-Signature");
    }
    EXPECT_TRUE(verifies(swapped, "/api/upload/end"));
}

TEST_F(DeviceAPIHandlerTest, SignedPathKeepsEndpointQueryAndDropsAbsentNamespace) {
    auto device = handler();
    device.get("tunnels?size=5");
    EXPECT_TRUE(verifies(server_.lastRequest(), "/api/tunnels?size=5"));
    device.get("/user/authentication", {}, std::nullopt);
    EXPECT_TRUE(verifies(server_.lastRequest(), "/user/authentication"));
    device.get("user/authentication", {}, "");
    EXPECT_TRUE(verifies(server_.lastRequest(), "/user/authentication"));
}

TEST_F(DeviceAPIHandlerTest, SignedBodiesAreExactlyWhatIsSent) {
    auto device = handler();
    struct Case {
        const char* label;
        std::function<void()> call;
        std::string expectedMethod;
        std::string expectedBody;
    };
    const Json nonAscii = Json::parse(R"({"name": "Zoë 😀", "z": 1, "a": [true, null]})");
    const Json preSerialised = std::string(R"({"already": "text"})");
    Json large = Json::object();
    large["data"] = std::string(300, 'x');
    large["end"] = "tail";
    const Case cases[] = {
        {"compact ASCII JSON, caller's member order", [&] { device.post("upload", {}, &nonAscii); },
         "POST", R"({"name":"Zo\u00eb \ud83d\ude00","z":1,"a":[true,null]})"},
        {"JSON text taken unchanged", [&] { device.post("upload", {}, &preSerialised); }, "POST",
         R"({"already": "text"})"},
        {"JSON over 256 bytes", [&] { device.post("upload", {}, &large); }, "POST",
         R"({"data":")" + std::string(300, 'x') + R"(","end":"tail"})"},
        {"POST text", [&] { device.post("upload", std::string("a=b c")); }, "POST", "a=b c"},
        {"POST form fields",
         [&] {
             device.post("upload", std::map<std::string, std::string>{{"k", "v w"}});
         },
         "POST", "k=v+w"},
        {"PUT text", [&] { device.put("upload", std::string("chunk")); }, "PUT", "chunk"},
        {"POST without body", [&] { device.post("upload"); }, "POST", ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        testCase.call();
        const auto request = server_.lastRequest();
        EXPECT_EQ(request.method, testCase.expectedMethod);
        EXPECT_EQ(request.body, testCase.expectedBody);
        EXPECT_TRUE(verifies(request, "/api/upload"));
    }
}

TEST_F(DeviceAPIHandlerTest, CallersHeadersWinOverGeneratedOnes) {
    auto device = handler();
    device.get("upload", {}, "api",
               {.headers = {{"content-type", "text/plain"}, {"Authorization", "Token mine"}}});
    const auto request = server_.lastRequest();
    EXPECT_EQ(request.header("Content-Type"), "text/plain");
    EXPECT_EQ(request.header("Authorization"), "Token mine");
    int contentTypes = 0;
    for (const auto& header : request.headers)
        contentTypes += header.first == "Content-Type" || header.first == "content-type";
    EXPECT_EQ(contentTypes, 1);
    EXPECT_TRUE(verifies(request, "/api/upload"));
}

TEST_F(DeviceAPIHandlerTest, SignedPostNeverTakesTheCsrfStep) {
    auto device = handler();
    device.post("user/login", std::map<std::string, std::string>{{"a", "b"}}, nullptr, std::nullopt,
                true);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, "a=b");
}

template <class Expected>
void expectMapped(DeviceAPIHandler& device, const std::string& expectedMessage, int status,
                  const std::string& body) {
    try {
        device.get("upload");
        ADD_FAILURE() << "no error";
    } catch (const Expected& error) {
        EXPECT_EQ(error.what(), expectedMessage);
        EXPECT_EQ(error.statusCode(), status);
        ASSERT_TRUE(error.response().has_value());
        EXPECT_EQ(error.response()->body, body);
        try {
            std::rethrow_if_nested(error);
            ADD_FAILURE() << "no cause kept";
        } catch (const HttpStatusError& cause) {
            EXPECT_EQ(cause.statusCode(), status);
        }
    }
}

TEST_F(DeviceAPIHandlerTest, RejectionsMapToAccountErrors) {
    auto device = handler();
    struct Case {
        int status;
        std::string body;
        bool unauthenticated;
        std::string message;
    };
    const Case cases[] = {
        {401, R"({"message": "Session expired"})", true, "Session expired"},
        {400, R"({"message": "Bad signature", "code": 7})", true, "Bad signature"},
        {401, R"({"detail": "x"})", true, "Request failed"},
        {400, R"(["message"])", true, "HTTP 400 error"},
        {403, "<html><body>Forbidden</body></html>", false, "HTTP 403 error"},
        {403, R"({"message": "Upload limit reached"})", false, "Upload limit reached"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.body);
        server_.enqueue({testCase.status, testCase.body});
        if (testCase.unauthenticated) {
            expectMapped<UnauthenticatedError>(device, testCase.message, testCase.status,
                                               testCase.body);
        } else {
            expectMapped<UnauthorizedError>(device, testCase.message, testCase.status,
                                            testCase.body);
        }
    }
}

TEST_F(DeviceAPIHandlerTest, OtherErrorStatusesPassUnchanged) {
    auto device = handler();
    for (int status : {404, 409, 500}) {
        SCOPED_TRACE(status);
        server_.enqueue(ScriptedReply::json(R"({"message": "x"})", status));
        try {
            device.get("upload");
            ADD_FAILURE() << "no error";
        } catch (const APIError&) {
            ADD_FAILURE() << "status " << status << " was mapped";
        } catch (const HttpStatusError& error) {
            EXPECT_EQ(error.statusCode(), status);
        }
    }
}

TEST_F(DeviceAPIHandlerTest, EveryCredentialIsRequired) {
    const std::string expected =
        "DeviceAPIHandler initialized with missing credentials - some requests may fail";
    const std::vector<std::pair<const char*, std::function<void(DeviceCredentials&)>>> gaps = {
        {"session token", [](auto& c) { c.sessionToken.clear(); }},
        {"device id", [](auto& c) { c.deviceId.clear(); }},
        {"private key", [](auto& c) { c.privateKey.clear(); }},
        {"crypto", [](auto& c) { c.crypto.reset(); }},
        {"server time absent", [](auto& c) { c.serverTime = nullptr; }},
        {"server time zero", [](auto& c) { c.serverTime = 0; }},
        {"server time empty", [](auto& c) { c.serverTime = ""; }},
    };
    for (const auto& [label, removeOne] : gaps) {
        SCOPED_TRACE(label);
        DeviceCredentials credentials = this->credentials();
        removeOne(credentials);
        try {
            DeviceAPIHandler device(server_.baseUrl(), credentials);
            ADD_FAILURE() << "built without " << label;
        } catch (const RuntimeError& error) {
            EXPECT_EQ(error.what(), expected);
        }
    }
    EXPECT_NO_THROW(DeviceAPIHandler(server_.baseUrl(), credentials()));
}

}  // namespace
}  // namespace pwg
