#include <gtest/gtest.h>

#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Output.hpp"
#include "bases/Kernel/Version.hpp"
#include "support/TestEnvironment.hpp"

namespace pwg {
namespace {

std::string report(const std::string& first, const std::string& action) {
    return first + "\n" + action + "\n\nIf you still get the same problem, please contact us at " +
           SUPPORT_URL.value() + ".\nWe will fix the problem as soon as possible.\n\n";
}

TEST(OutputTest, GeneralErrorReportLines) {
    test::ScopedEnv raise("RAISE_EXCEPTION", std::nullopt);
    Logger logger = getLogger("OutputTest");
    testing::internal::CaptureStdout();
    sendException(logger, RuntimeError("disk full"));
    sendException(logger, "Failed to connect server", std::string("Check your network."),
                  "Server temporarily cannot process this file");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              report("Oops, something went wrong: disk full", "Please try again or try later.") +
                  report("Server temporarily cannot process this file: Failed to connect server",
                         "Check your network."));
}

TEST(OutputTest, RaiseExceptionReraisesAfterTheReport) {
    test::ScopedEnv raise("RAISE_EXCEPTION", "True");
    Logger logger = getLogger("OutputTest");
    testing::internal::CaptureStdout();
    try {
        try {
            throw PermissionError("denied");
        } catch (const std::exception& e) {
            sendException(logger, e);
        }
        FAIL() << "expected the error again";
    } catch (const PermissionError& e) {
        EXPECT_STREQ(e.what(), "denied");  // the very error, not a copy of its text
    }
    EXPECT_THROW(sendException(logger, "plain"), Error);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Oops, something went wrong: plain"),
              std::string::npos);
}

TEST(OutputTest, SupportUrlIsASetting) {
    test::ScopedEnv url("PWG_SUPPORT_URL", "https://help.example.test");
    EXPECT_EQ(SUPPORT_URL.value(), "https://help.example.test");
}

}  // namespace
}  // namespace pwg
