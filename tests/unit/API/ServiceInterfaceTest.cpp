#include "addons/API/ServiceInterface.hpp"

#include <gtest/gtest.h>

#include "addons/API/DefaultAPIHandler.hpp"

namespace pwg {
namespace {

// Each call of the service, as its endpoint record and the handler put it
// together, lands on the path the service serves it at.
TEST(ServiceInterfaceTest, EndpointsBuildTheServicePaths) {
    const DefaultAPIHandler handler("https://svc.test");
    struct Case {
        const service::Endpoint& endpoint;
        std::string path;  // endpoint path with its variable parts filled in
        std::string expected;
    };
    const Case cases[] = {
        {service::USER_LOGIN, "user/login", "/user/login"},
        {service::USER_LOGIN_OTP, "user/login/otp", "/user/login/otp"},
        {service::USER_AUTHENTICATION_POLL, "user/authentication", "/user/authentication"},
        {service::USER_AUTHENTICATION, "user/authentication", "/user/authentication"},
        {service::DEVICE_LOGIN, "device/login", "/api/device/login"},
        {service::SERVER_KEY, "server/key", "/api/server/key"},
        {service::USER_INFORMATION, service::userInformationPath("K-1"), "/api/user/K-1"},
        {service::TUNNELS, service::tunnelsPath(5242880), "/api/tunnels?size=5242880"},
        {service::TUNNEL_USAGE, service::tunnelUsagePath("4711.tunnel.test"),
         "/api/tunnel/4711.tunnel.test/usage"},
        {service::UPLOAD, "upload", "/api/upload"},
        {service::UPLOAD_END, "upload/end", "/api/upload/end"},
        {service::UPLOAD_VALID, "upload/valid", "/api/upload/valid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_TRUE(c.path.starts_with(c.endpoint.path));
        EXPECT_EQ(handler.buildURL(c.path, service::namespaceOf(c.endpoint), false), c.expected);
    }
}

}  // namespace
}  // namespace pwg
