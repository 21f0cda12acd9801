#include "bases/Utils/Application.hpp"

#include <gtest/gtest.h>

#include "support/TestEnvironment.hpp"

namespace pwg {
namespace {

TEST(ApplicationTest, WindowLanguageIsEnglishWithoutTranslations) {
    for (const char* locale : {"fr_FR.UTF-8", "zh_TW.BIG5", "en_US", "C", ""}) {
        test::ScopedEnv all{"LC_ALL", locale};
        EXPECT_EQ(detectOSLanguage(), "english") << locale;
    }
}

TEST(ApplicationTest, ApplicationPathHoldsTheRunningProgram) {
    EXPECT_TRUE(std::filesystem::exists(getApplicationPath() / "unit_Utils"));
}

}  // namespace
}  // namespace pwg
