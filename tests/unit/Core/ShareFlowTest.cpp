#include "core/ShareFlow.hpp"

#include <gtest/gtest.h>

#include <set>

#include "bases/Kernel/Interrupt.hpp"
#include "support/TestEnvironment.hpp"
#include "unit/Core/CoreTestSupport.hpp"

namespace pwg {
namespace {

constexpr std::string_view UID_ALPHABET =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

TEST(ShareFlowTest, UidIsDrawnFromAllLettersAndDigits) {
    std::set<char> seen;
    std::set<std::string> uids;
    for (int i = 0; i < 2000; ++i) {
        const std::string uid = generateUid();
        ASSERT_EQ(uid.size(), UID_LEN);
        for (char c : uid) {
            ASSERT_NE(UID_ALPHABET.find(c), std::string_view::npos) << uid;
            seen.insert(c);
        }
        uids.insert(uid);
    }
    // 16000 draws miss one of 62 characters with a chance far below 1e-100.
    EXPECT_EQ(seen.size(), UID_ALPHABET.size());
    EXPECT_EQ(uids.size(), 2000u);
}

class ShareChecksTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::writeFile(dir / "report.txt", "numbers");
        std::filesystem::create_directory(dir / "folder");
    }

    ParsedArgs request(const std::string& file) const {
        ParsedArgs args;
        args.set("file", file);
        return args;
    }

    // The status and what was printed.
    std::pair<int, std::string> share(const ParsedArgs& args) const {
        testing::internal::CaptureStdout();
        int status = -1;
        try {
            status = processFileSharing(args);
        } catch (const std::exception& e) {
            testing::internal::GetCapturedStdout();
            throw;
        }
        return {status, testing::internal::GetCapturedStdout()};
    }

    test::TempDir dir;
};

TEST_F(ShareChecksTest, FileChecksComeFirst) {
    test::startProgram({"--cli"});
    const std::string missing = (dir / "missing.txt").string();
    const std::string folder = (dir / "folder").string();
    ParsedArgs missingUpload = request(missing);
    missingUpload.set("upload", std::string("6 hours"));
    ParsedArgs upload = request((dir / "report.txt").string());
    upload.set("upload", std::string("1 week"));

    EXPECT_EQ(share(request(missing)), std::make_pair(1, "\"" + missing + "\" does not exist!\n"));
    EXPECT_EQ(share(missingUpload), std::make_pair(1, "\"" + missing + "\" does not exist!\n"));
    EXPECT_EQ(share(request(folder)),
              std::make_pair(1, "\"" + folder + "\" is a folder, please choose a file.\n"));
    EXPECT_EQ(share(upload),
              std::make_pair(1, std::string("Error: Upload functionality requires Upload addon "
                                            "(addons/Upload)\n")));
}

TEST_F(ShareChecksTest, CheckedShareIsHandedOnToTheTunnel) {
    test::startProgram({"--cli"});
    // A tunnel server that is not there: the share gets as far as the tunnel.
    test::ScopedEnv host("PWG_TUNNEL_HOST", "tunnel.pwg.test");
    test::ScopedEnv connectTo("PWG_CONNECT_TO", "tunnel.pwg.test:443:127.0.0.1:9");
    try {
        share(request((dir / "report.txt").string()));
        FAIL() << "expected the share to fail";
    } catch (const ConnectionError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot connect to any Parcelwing server.");
    }
    EXPECT_THROW(share(ParsedArgs{}), Error);
}

void setUpUploadAddon(AddonUnit&) {}

TEST_F(ShareChecksTest, UploadNeedsAFeatureManagerThatAllowsIt) {
    test::startProgram({"--cli"}, {{"Upload", &setUpUploadAddon}});
    ParsedArgs upload = request((dir / "report.txt").string());
    upload.set("upload", std::string("6 hours"));
    EXPECT_EQ(share(upload), std::make_pair(1, std::string("Features not available\n")));
}

TEST_F(ShareChecksTest, CtrlCAfterTheFileChecksEndsWithStatus0) {
    test::startProgram({"--cli"});
    interrupt::request();
    EXPECT_EQ(share(request((dir / "missing.txt").string())).first, 1);
    EXPECT_EQ(share(request((dir / "report.txt").string())),
              std::make_pair(0, std::string("\nExiting on user request (Ctrl+C)...\n")));
    interrupt::clear();
}

TEST(ShareRequestTest, WindowRecordTakesTheDefaults) {
    ParsedArgs window;
    window.set("file", std::string("a.txt"));
    window.set("upload", std::monostate{});
    const ShareRequest request = ShareRequest::fromArgs(window);
    EXPECT_EQ(request.file, "a.txt");
    EXPECT_FALSE(request.upload);
    EXPECT_FALSE(request.port);
    EXPECT_EQ(request.maxDownloads, 0);
    EXPECT_EQ(request.timeout, 0);
    EXPECT_EQ(request.authUser, "pwg");
    EXPECT_FALSE(request.authPassword);
    EXPECT_FALSE(request.forceRelay);
    EXPECT_FALSE(request.json);
}

}  // namespace
}  // namespace pwg
