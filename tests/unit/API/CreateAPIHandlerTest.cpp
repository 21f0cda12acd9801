#include "addons/API/CreateAPIHandler.hpp"

#include <gtest/gtest.h>

#include "addons/API/DefaultAPIHandler.hpp"
#include "addons/API/DeviceAPIHandler.hpp"
#include "addons/API/ServerURL.hpp"
#include "bases/Kernel/AddonsManager.hpp"

namespace pwg {
namespace {

APIHandlerOptions deviceOptions() {
    auto crypto = std::make_shared<CryptoInterface>();
    return {.baseUrl = "http://svc.test",
            .sessionToken = "tok",
            .deviceId = "0123456789abcdef0123456789abcdef",
            .privateKey = crypto->generateKeyPair().privateKey,
            .crypto = crypto,
            .serverTime = std::int64_t{1765767600}};
}

TEST(CreateAPIHandlerTest, BuildsTheNamedHandlerFromOptions) {
    for (const char* type : {"default", ""}) {
        SCOPED_TRACE(type);
        auto handler = std::dynamic_pointer_cast<DefaultAPIHandler>(
            createAPIHandler(type, {.baseUrl = "http://svc.test"}));
        ASSERT_TRUE(handler);
        EXPECT_EQ(handler->baseUrl(), "http://svc.test");
        EXPECT_FALSE(std::dynamic_pointer_cast<DeviceAPIHandler>(handler));
    }
    EXPECT_EQ(
        std::dynamic_pointer_cast<DefaultAPIHandler>(createAPIHandler("default", {}))->baseUrl(),
        SERVER);

    auto device =
        std::dynamic_pointer_cast<DeviceAPIHandler>(createAPIHandler("device", deviceOptions()));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->baseUrl(), "http://svc.test");
    EXPECT_EQ(device->credentials().sessionToken, "tok");
    EXPECT_EQ(device->credentials().serverTime, 1765767600);

    EXPECT_THROW(createAPIHandler("signed", {}), KeyError);
}

TEST(CreateAPIHandlerTest, MissingDeviceOptionsAreRefused) {
    APIHandlerOptions options = deviceOptions();
    options.crypto.reset();
    EXPECT_THROW(createAPIHandler("device", options), RuntimeError);
    EXPECT_THROW(createAPIHandler("device", {}), RuntimeError);
}

TEST(CreateAPIHandlerTest, ModuleProvidesTheFactory) {
    auto& manager = AddonsManager::getInstance();
    manager.setSearchPath({std::string(PWG_TEST_BINARY_DIR) + "/lib/parcelwing/addons"});
    manager.setEnabledAddons(std::vector<std::string>{"API"});
    manager.expectInterface<APIAddonInterface>("API");
    manager.loadAllAddons();
    ASSERT_TRUE(manager.isAddonLoaded("API"));
    const auto* api = manager.getAddonInterface<APIAddonInterface>("API");
    ASSERT_NE(api, nullptr);
    const auto first = api->createAPIHandler("default", {});
    const auto second = api->createAPIHandler("default", {});
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->getServerURL(), SERVER);
}

}  // namespace
}  // namespace pwg
