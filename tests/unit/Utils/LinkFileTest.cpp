/*
 * Tests the link-file helpers. getJSONWriter gives nothing when no JSON path is set. Otherwise it
 * gives a callable that writes the share record and then reports the outcome on standard output:
 * to a file in an indented layout, or to standard output when the path is "-".
 * buildLinkFileContent and toJsonText are checked on their own for server and peer-to-peer
 * records. linkExpiry is checked on the until query parameter, and checkLinkFileTarget on
 * rejecting a bad target before anything is written.
 */
#include "bases/Utils/LinkFile.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "bases/Kernel/AddonsManager.hpp"
#include "bases/Kernel/Errors.hpp"
#include "bases/Settings/SettingsGetter.hpp"
#include "bases/Utils/JsonWriter.hpp"
#include "support/TestEnvironment.hpp"

namespace pwg {
namespace {

using test::ScopedEnv;
using test::TempDir;

// The settings as start-up creates them, without addons: the user is unknown.
class LinkFileTest : public ::testing::Test {
  protected:
    // Every expected record below has null user and email, and that rests on these two calls
    // running before each test with no addons enabled.
    void SetUp() override {
        AddonsManager::getInstance().setEnabledAddons(std::vector<std::string>{});
        SettingsGetter::instance(ExecutionMode::DEVELOPMENT);
    }

    // RAISE_EXCEPTION stays unset for the whole test, and the directory test relies on that: it
    // expects a write failure to be printed, not thrown.
    ScopedEnv noRaise_{"RAISE_EXCEPTION", std::nullopt};
    // A fresh scratch directory for each test; paths are built under it with operator/ or path().
    TempDir dir_;
};

TEST_F(LinkFileTest, NoJsonPathMeansNoWriter) {
    // A missing path and an empty path both give no writer; the size and link play no part in that
    // choice.
    EXPECT_FALSE(getJSONWriter({std::nullopt, "a.bin", std::nullopt}, 1, "https://l/x"));
    EXPECT_FALSE(getJSONWriter({std::string(), "a.bin", std::nullopt}, 1, "https://l/x"));
}

TEST_F(LinkFileTest, PeerToPeerShareWritesTheFileAndSaysWhere) {
    const std::string path = (dir_ / "share.json").string();
    test::writeFile(path, std::string(500, 'x'));  // an older, longer file is replaced
    auto writer = getJSONWriter({path, "photos/caf\xc3\xa9.zip", std::nullopt}, 1234,
                                "https://5000.example.test/abcd1234");
    ASSERT_TRUE(writer);

    // Nothing is written until the writer is called; on success its only output is the saved-to
    // line.
    testing::internal::CaptureStdout();
    (*writer)();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Sharing information saved to " + path + "\n");
    // With no retention, the record is peer-to-peer with tunnel_type "default" and no retention or
    // expires keys, and user is a nested object of nulls. No newline follows the closing brace,
    // and the shorter content proves the old 500 bytes were truncated.
    EXPECT_EQ(test::readFile(path),
              "{\n"
              "  \"file\": \"photos/caf\\u00e9.zip\",\n"
              "  \"file_size\": 1234,\n"
              "  \"upload_mode\": \"p2p\",\n"
              "  \"tunnel_type\": \"default\",\n"
              "  \"link\": \"https://5000.example.test/abcd1234\",\n"
              "  \"user\": {\n"
              "    \"user\": null,\n"
              "    \"email\": null\n"
              "  }\n"
              "}");
}

TEST_F(LinkFileTest, ContentFollowsTheShareKindAndTheUser) {
    const User known{"ann", "ann@example.test"};
    // A retention value makes upload_mode "server" and adds retention and expires. expires is null
    // because this link has no until parameter, and 5000000000 is above 32 bits, so the size must
    // stay 64-bit all the way into the JSON.
    const auto upload =
        buildLinkFileContent({"o.json", "big.iso", "6 hours"}, 5000000000ULL,
                             "https://service.example.test/d/xyz", "default", known);
    EXPECT_EQ(toJsonText(upload, JsonLayout::COMPACT),
              R"({"file":"big.iso","file_size":5000000000,"upload_mode":"server",)"
              R"("tunnel_type":"default","link":"https://service.example.test/d/xyz",)"
              R"("user":{"user":"ann","email":"ann@example.test"},)"
              R"("retention":"6 hours","expires":null})");

    // Without retention the record is p2p with no retention or expires keys. The file name is kept
    // as given, relative part and space included, and so is the tunnel type.
    const auto external = buildLinkFileContent({"o.json", "../a b.txt", std::nullopt}, 0,
                                               "https://t.example.test/u", "cloudflared", User{});
    EXPECT_EQ(toJsonText(external, JsonLayout::COMPACT),
              R"({"file":"../a b.txt","file_size":0,"upload_mode":"p2p",)"
              R"("tunnel_type":"cloudflared","link":"https://t.example.test/u",)"
              R"("user":{"user":null,"email":null}})");
}

TEST(LinkExpiry, UntilParameterReadsAsDateAndTime) {
    // YYYY_MM_DD-HH_MM becomes YYYY-MM-DD HH:MM; 2025_01_31-18_30 gives 2025-01-31 18:30.
    EXPECT_EQ(linkExpiry("https://s.example/d/x?until=2025_01_31-18_30"), "2025-01-31 18:30");
    // Other parameters before until and a fragment after it are ignored.
    EXPECT_EQ(linkExpiry("https://s.example/d/x?a=1&until=2025_01_31-18_30#top"),
              "2025-01-31 18:30");
    // The rejected cases: no parameter, the already formatted form, a missing digit, a trailing
    // character, a letter among the digits, and a key that only ends in "until".
    for (const char* bad :
         {"https://s.example/d/x", "https://s.example/d/x?until=2025-01-31 18:30",
          "https://s.example/d/x?until=2025_01_31-18_3", "https://s.example/d/x?until=2025_01_31-18_30x",
          "https://s.example/d/x?until=20a5_01_31-18_30", "https://s.example/d/x?xuntil=2025_01_31-18_30"})
        EXPECT_FALSE(linkExpiry(bad).has_value()) << bad;
}

// When the target is a directory, the failure is printed rather than thrown, the share goes on,
// and the directory is left in place.
TEST_F(LinkFileTest, ADirectoryTargetIsReportedAndTheShareGoesOn) {
    const std::string path = dir_.path().string();
    auto writer = getJSONWriter({path, "a.bin", std::nullopt}, 1, "https://l/x");
    ASSERT_TRUE(writer);

    testing::internal::CaptureStdout();
    EXPECT_NO_THROW((*writer)());
    const std::string output = testing::internal::GetCapturedStdout();
    const std::string failure =
        "Failed to write JSON file: [Errno 21] Is a directory: '" + path + "'";
    // rfind with start 0 checks that the failure line is the first thing printed.
    EXPECT_EQ(output.rfind(failure + "\n", 0), 0u) << output;
    // The general error report follows, with the same error.
    EXPECT_NE(output.find("\nOops, something went wrong: [Errno 21] Is a directory"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("Please try again or try later."), std::string::npos) << output;
    EXPECT_EQ(output.find("Sharing information saved"), std::string::npos) << output;
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST_F(LinkFileTest, DashWritesTheRecordAsOneLineOnStandardOutput) {
    // For "-" the record is one line on standard output with ", " and ": " separators, followed by
    // a newline, unlike the indented file layout.
    auto writer = getJSONWriter({std::string("-"), "a.bin", std::nullopt}, 7, "https://l/x");
    ASSERT_TRUE(writer);
    testing::internal::CaptureStdout();
    (*writer)();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              R"({"file": "a.bin", "file_size": 7, "upload_mode": "p2p", "tunnel_type": )"
              R"("default", "link": "https://l/x", "user": {"user": null, "email": null}})"
              "\n");
    // Nothing named "-" may appear in the working directory.
    EXPECT_FALSE(std::filesystem::exists("-"));
}

// checkLinkFileTarget only checks the target: an existing file keeps its content, and a new path
// is not created.
TEST_F(LinkFileTest, TheTargetIsCheckedWithoutTouchingIt) {
    const std::string existing = (dir_ / "old.json").string();
    test::writeFile(existing, "kept");
    const std::string fresh = (dir_ / "new.json").string();
    for (const std::string& path : {existing, fresh, std::string("-")}) {
        EXPECT_NO_THROW(checkLinkFileTarget(path)) << path;
    }
    EXPECT_EQ(test::readFile(existing), "kept");
    EXPECT_FALSE(std::filesystem::exists(fresh));

    // A file in a missing folder and the folder itself are both rejected with an OSError whose
    // message ends with the quoted path.
    const std::string noFolder = (dir_ / "nowhere" / "link.json").string();
    const std::string folder = dir_.path().string();
    for (const auto& [path, message] :
         {std::pair{noFolder, "[Errno 2] No such file or directory: '" + noFolder + "'"},
          std::pair{folder, "[Errno 21] Is a directory: '" + folder + "'"}}) {
        try {
            checkLinkFileTarget(path);
            ADD_FAILURE() << "accepted " << path;
        } catch (const OSError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

}  // namespace
}  // namespace pwg
