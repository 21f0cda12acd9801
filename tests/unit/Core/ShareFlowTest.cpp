/*
 * Exercises the share entry point through processFileSharing and ShareRequest, plus generateUid.
 * The fixture captures standard output and standard error around each call, so every test can
 * check both the exit status and exactly where any message went. Each test that shares first calls
 * startProgram with "--cli"; the built-in addons it is given are the only addons present, and that
 * decides which refusal a share reaches. The tests pin down the order of the checks: file checks,
 * then the folder-with-upload rule, then the Upload addon, then the feature manager, then the
 * tunnel.
 */
#include "core/ShareFlow.hpp"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "bases/Kernel/Interrupt.hpp"
#include "support/TestEnvironment.hpp"
#include "unit/Core/CoreTestSupport.hpp"

namespace pwg {
namespace {

// Twenty-six lowercase letters, twenty-six uppercase letters and ten digits, 62 characters in all;
// the test checks every uid character against it.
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
    // All 2000 uids must be distinct: a single repeat would leave the set smaller than 2000.
    EXPECT_EQ(uids.size(), 2000u);
}

// Each test gets its own temporary directory holding report.txt and an empty folder; dir is a
// member, so it already exists when SetUp writes into it.
class ShareChecksTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::writeFile(dir / "report.txt", "numbers");
        std::filesystem::create_directory(dir / "folder");
    }

    // A request naming only a file; tests add "upload" to it when they need it.
    ParsedArgs request(const std::string& file) const {
        ParsedArgs args;
        args.set("file", file);
        return args;
    }

    // The status and what was printed on standard output.
    std::pair<int, std::string> share(const ParsedArgs& args) const {
        const auto [status, out, err] = shareWithErrors(args);
        EXPECT_EQ(err, "");
        return {status, out};
    }

    // The status and what was printed on standard error, with nothing on
    // standard output: a refused share says why in one place.
    std::pair<int, std::string> refused(const ParsedArgs& args) const {
        const auto [status, out, err] = shareWithErrors(args);
        EXPECT_EQ(out, "");
        return {status, err};
    }

    // If processFileSharing throws, both captures are drained before rethrowing, so no capture is
    // still open when the next one starts. status starts at -1 but is returned only after a normal
    // return.
    std::tuple<int, std::string, std::string> shareWithErrors(const ParsedArgs& args) const {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int status = -1;
        try {
            status = processFileSharing(args);
        } catch (const std::exception& e) {
            testing::internal::GetCapturedStdout();
            testing::internal::GetCapturedStderr();
            throw;
        }
        std::string err = testing::internal::GetCapturedStderr();
        return {status, testing::internal::GetCapturedStdout(), err};
    }

    test::TempDir dir;
};

// A missing file is refused as missing even when --upload is also asked for. Only an existing
// single file reaches the Upload addon check, which fails here because startProgram registered no
// addons.
TEST_F(ShareChecksTest, FileChecksComeFirst) {
    test::startProgram({"--cli"});
    const std::string missing = (dir / "missing.txt").string();
    const std::string folder = (dir / "folder").string();
    ParsedArgs missingUpload = request(missing);
    missingUpload.set("upload", std::string("6 hours"));
    ParsedArgs upload = request((dir / "report.txt").string());
    upload.set("upload", std::string("1 week"));

    EXPECT_EQ(refused(request(missing)),
              std::make_pair(1, "\"" + missing + "\" does not exist!\n"));
    EXPECT_EQ(refused(missingUpload),
              std::make_pair(1, "\"" + missing + "\" does not exist!\n"));
    // A folder is shared as an archive, which the upload does not take.
    ParsedArgs folderUpload = request(folder);
    folderUpload.set("upload", std::string("1 week"));
    EXPECT_EQ(refused(folderUpload),
              std::make_pair(1, std::string("--upload takes one file; a folder or several files "
                                            "can be shared without it.\n")));
    EXPECT_EQ(refused(upload),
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
        // What the report's second line names.
        EXPECT_EQ(e.host(), "tunnel.pwg.test");
        EXPECT_NE(e.cause(), "");
    }
    EXPECT_THROW(share(ParsedArgs{}), Error);
}

// Does nothing, so an Upload addon is present without providing anything; the upload share then
// stops at the feature check with status 1.
void setUpUploadAddon(AddonUnit&) {}

TEST_F(ShareChecksTest, UploadNeedsAFeatureManagerThatAllowsIt) {
    test::startProgram({"--cli"}, {{"Upload", &setUpUploadAddon}});
    ParsedArgs upload = request((dir / "report.txt").string());
    upload.set("upload", std::string("6 hours"));
    EXPECT_EQ(refused(upload), std::make_pair(1, std::string("Features not available\n")));
}

// With an interrupt already requested, a missing file still gets status 1 because the file checks
// come first; an existing file ends with status 0 and the Ctrl+C line on standard output. clear
// runs last so the flag does not carry over into later tests.
TEST_F(ShareChecksTest, CtrlCAfterTheFileChecksEndsWithStatus0) {
    test::startProgram({"--cli"});
    interrupt::request();
    EXPECT_EQ(refused(request((dir / "missing.txt").string())).first, 1);
    EXPECT_EQ(share(request((dir / "report.txt").string())),
              std::make_pair(0, std::string("\nExiting on user request (Ctrl+C)...\n")));
    interrupt::clear();
}

// fromArgs on a record whose upload is std::monostate yields no upload, no port, zero download and
// timeout limits, user "pwg", and every flag off.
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

    // An empty password protects nothing, so the share has none to announce.
    window.set("authPassword", std::string());
    EXPECT_FALSE(ShareRequest::fromArgs(window).authPassword);
}

}  // namespace
}  // namespace pwg
