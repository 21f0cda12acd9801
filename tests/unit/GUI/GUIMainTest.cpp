#include "addons/GUI/GUIMain.hpp"

#include <gtest/gtest.h>

#include "support/TestEnvironment.hpp"

namespace pwg::gui {
namespace {

using form::MenuSpec;

std::vector<std::pair<std::string, std::vector<std::string>>> shape(
    const std::vector<MenuSpec>& menus) {
    std::vector<std::pair<std::string, std::vector<std::string>>> result;
    for (const auto& menu : menus) {
        std::vector<std::string> items;
        for (const auto& item : menu.items) items.push_back(item.title + " " + item.url);
        result.emplace_back(menu.title, items);
    }
    return result;
}

TEST(GUIMainTest, MenusFollowTheAccount) {
    const std::string server = "https://svc.test";
    const std::string privacy = "Privacy https://svc.test/static/Privacy.html";
    const std::string terms = "Terms Of Usage https://svc.test/static/TermsOfUsage.html";
    const std::string settings = "User Settings https://svc.test/user/settings";
    const std::pair<std::string, std::vector<std::string>> version = {
        "v3.6", {"Tutorial https://svc.test/tutorial"}};
    struct Case {
        const char* what;
        User user;
        std::vector<std::pair<std::string, std::vector<std::string>>> menus;
    };
    const std::vector<Case> cases = {
        {"name equals e-mail",
         {.name = "ann@x.test", .email = "ann@x.test"},
         {{"Registered with ann@x.test", {privacy, terms, settings}}, version}},
        {"a name of its own",
         {.name = "Ann", .email = "ann@x.test"},
         {{"Registered by Ann", {privacy, terms}}, {"with ann@x.test", {settings}}, version}},
        {"an e-mail but no name",
         {.email = "ann@x.test"},
         {{"Registered with ann@x.test", {privacy, terms, settings}}, version}},
        {"nobody logged in", {}, {{"Not registered", {privacy, terms}}, version}},
    };
    for (const auto& c : cases) EXPECT_EQ(shape(menusFor(c.user, server)), c.menus) << c.what;
}

TEST(GUIMainTest, MacSearchPathGainsTheSystemFoldersByPlainTextSearch) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/bin", "/bin:/usr/bin:/usr/local/bin"},
        {"", "/usr/bin:/usr/local/bin"},
        {"/usr/bin:/usr/local/bin", "/usr/bin:/usr/local/bin"},
        {"/usr/local/bin", "/usr/local/bin:/usr/bin"},
        // A folder that merely contains the text counts as holding it.
        {"/opt/usr/bin2", "/opt/usr/bin2:/usr/local/bin"},
        {"/opt/usr/local/bin/x:/usr/bin", "/opt/usr/local/bin/x:/usr/bin"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(withMacSearchDirs(path), expected) << path;
    EXPECT_EQ(withMacSearchDirs("C:\\bin", ';'), "C:\\bin;/usr/bin;/usr/local/bin");
}

TEST(GUIMainTest, DefaultFileIsTheOnlyOtherFileBesideTheExecutable) {
    struct Case {
        const char* what;
        std::vector<std::string> files;
        std::vector<std::string> folders;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"one file", {"report.pdf"}, {}, "report.pdf"},
        {"two files", {"a.pdf", "b.pdf"}, {}, std::nullopt},
        {"one folder", {}, {"photos"}, std::nullopt},
        {"nothing else", {}, {}, std::nullopt},
        {"a file and a folder", {"a.pdf"}, {"photos"}, std::nullopt},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        test::writeFile(dir / "Parcelwing", "binary");
        for (const auto& file : c.files) test::writeFile(dir / file, "x");
        for (const auto& folder : c.folders) std::filesystem::create_directory(dir / folder);
        const auto found = defaultFileBeside(dir / "Parcelwing");
        if (c.expected)
            EXPECT_EQ(found, dir / *c.expected) << c.what;
        else
            EXPECT_EQ(found, std::nullopt) << c.what;
    }
}

TEST(GUIMainTest, ExecutablePathComesFromExePathWhenSet) {
    {
        test::ScopedEnv exe("EXE_PATH", "/opt/parcelwing/Parcelwing");
        EXPECT_EQ(executablePath(), "/opt/parcelwing/Parcelwing");
    }
    test::ScopedEnv exe("EXE_PATH", "");
    EXPECT_EQ(executablePath(), std::filesystem::read_symlink("/proc/self/exe"));
}

TEST(GUIMainTest, LinkIsTheAddressAfterTheAnnouncement) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        std::vector<std::string> picked;
    };
    const std::vector<Case> cases = {
        {"peer to peer",
         {"Establishing tunnel connection...", "", LINK_ANNOUNCEMENT,
          "https://4242.tunnel.pwg.test/AbCd1234", "", "https://elsewhere.test/x"},
         {"https://4242.tunnel.pwg.test/AbCd1234"}},
        {"upload, after an empty line",
         {LINK_ANNOUNCEMENT, "", "https://svc.test/d/xyz", "https://svc.test/d/xyz/settings"},
         {"https://svc.test/d/xyz"}},
        {"an address never announced", {"https://svc.test/d/xyz"}, {}},
        {"announcement followed by text", {LINK_ANNOUNCEMENT, "oops", "https://x.test/a"}, {}},
    };
    for (const auto& c : cases) {
        LinkPicker picker;
        std::vector<std::string> picked;
        for (const auto& line : c.lines)
            if (auto link = picker(line)) picked.push_back(*link);
        EXPECT_EQ(picked, c.picked) << c.what;
    }
}

}  // namespace
}  // namespace pwg::gui
