#include "addons/API/ServerURL.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace pwg {
namespace {

TEST(ServerURLTest, FileshareTestSelectsTheServiceBaseURL) {
    ::unsetenv("PWG_SERVICE_HOST");
    struct Case {
        const char* fileshareTest;
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, "https://parcelwing.app"},
        {"", "https://parcelwing.app"},
        {"True", "http://127.0.0.1:8000"},
        {"true", "https://parcelwing.app"},
        {"TRUE", "https://parcelwing.app"},
        {"1", "https://parcelwing.app"},
        {"http://127.0.0.1:9999", "http://127.0.0.1:9999"},
        {"https://staging.example/", "https://staging.example/"},
        {"localhost:8000", "https://parcelwing.app"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.fileshareTest ? testCase.fileshareTest : "<unset>");
        EXPECT_EQ(resolveServerURL(testCase.fileshareTest), testCase.expected);
    }
}

TEST(ServerURLTest, ServiceHostSettingReplacesTheBuiltInHost) {
    ::setenv("PWG_SERVICE_HOST", "self-hosted.example/", 1);
    EXPECT_EQ(resolveServerURL(nullptr), "https://self-hosted.example");
    ::setenv("PWG_SERVICE_HOST", "http://10.0.0.5:8080", 1);
    EXPECT_EQ(resolveServerURL("true"), "http://10.0.0.5:8080");
    EXPECT_EQ(resolveServerURL("True"), "http://127.0.0.1:8000");
    ::unsetenv("PWG_SERVICE_HOST");
}

}  // namespace
}  // namespace pwg
