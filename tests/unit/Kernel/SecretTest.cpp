#include <gtest/gtest.h>

#include "bases/Kernel/Secret.hpp"
#include "support/TestEnvironment.hpp"

namespace pwg {
namespace {

TEST(SecretTest, EnvironmentFirstThenTheFileInTheCurrentDirectory) {
    test::TempDir dir;
    test::ScopedCwd cwd(dir.path());
    test::writeFile(dir / ".secret", R"({"CRASH_REPORT_DSN": "from-file", "NUMBER": 5})");

    test::ScopedEnv unset("CRASH_REPORT_DSN", std::nullopt);
    EXPECT_EQ(getSecret("CRASH_REPORT_DSN"), "from-file");
    {
        test::ScopedEnv set("CRASH_REPORT_DSN", "from-env");
        EXPECT_EQ(getSecret("CRASH_REPORT_DSN"), "from-env");
    }
    {
        test::ScopedEnv empty("CRASH_REPORT_DSN", "");  // empty falls through to the file
        EXPECT_EQ(getSecret("CRASH_REPORT_DSN"), "from-file");
    }
    EXPECT_EQ(getSecret("MISSING_KEY"), std::nullopt);
}

TEST(SecretTest, MissingOrInvalidFilesAnswerNothing) {
    test::TempDir dir;
    test::ScopedCwd cwd(dir.path());
    test::ScopedEnv unset("SOME_KEY", std::nullopt);
    EXPECT_EQ(getSecret("SOME_KEY", "absent.json"), std::nullopt);
    test::writeFile(dir / "list.json", "[1, 2]");
    EXPECT_EQ(getSecret("SOME_KEY", "list.json"), std::nullopt);
    test::writeFile(dir / "broken.json", "{not json");
    EXPECT_EQ(getSecret("SOME_KEY", "broken.json"), std::nullopt);
    test::writeFile(dir / "other.json", R"({"SOME_KEY": "v"})");
    EXPECT_EQ(getSecret("SOME_KEY", "other.json"), "v");
}

}  // namespace
}  // namespace pwg
