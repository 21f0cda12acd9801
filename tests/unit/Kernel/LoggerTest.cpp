#include <gtest/gtest.h>

#include <regex>

#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Logger.hpp"
#include "support/TestEnvironment.hpp"

namespace pwg {
namespace {

TEST(LoggerTest, RecordsCarryTheVersionInTheFormat) {
    LogRecord record;
    record.message = "hello";
    record.version = "3.6";
    const std::string line = formatLogRecord(record);
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} version\[3\.6\] : hello)")))
        << line;
}

TEST(LoggerTest, OneHandlerPerNameAndEveryLoggerCarriesItsVersion) {
    Logger first = getLogger("Twice");
    Logger second = getLogger("Twice", "");
    EXPECT_EQ(&first.named(), &second.named());
    EXPECT_EQ(first.named().handlerCount(), 1u);
    EXPECT_EQ(first.version(), "3.6");
    EXPECT_EQ(second.version(), "unknown");
}

TEST(LoggerTest, WarningsReachTheLogFileAndDebugIsDroppedByDefault) {
    test::TempDir dir;
    test::ScopedEnv file("PWG_LOG_FILE", (dir / "pwg.log").string());
    test::ScopedEnv level("PWG_LOG_LEVEL", std::nullopt);
    Logger logger = getLogger("FileSink");
    logger.debug("quiet");
    logger.warning("loud");
    logger.exception("failed", RuntimeError("why"));
    const std::string content = test::readFile(dir / "pwg.log");
    EXPECT_EQ(content.find("quiet"), std::string::npos);
    EXPECT_NE(content.find("version[3.6] : loud"), std::string::npos);
    EXPECT_NE(content.find("pwg::RuntimeError: why"), std::string::npos);

    test::ScopedEnv debug("PWG_LOG_LEVEL", "debug");
    logger.debug("now visible");
    EXPECT_NE(test::readFile(dir / "pwg.log").find("now visible"), std::string::npos);
}

}  // namespace
}  // namespace pwg
