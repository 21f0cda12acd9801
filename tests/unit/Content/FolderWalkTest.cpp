// The walk through a shared tree: what goes into the archive, in which order
// and under which name, what is left out with a line, and what refuses the
// share before the link exists.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bases/Content/detail/FolderWalk.hpp"
#include "bases/Kernel/Errors.hpp"
#include "support/TestEnvironment.hpp"

namespace pwg {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Collects the archive names of the walked entries in the order the walk produced them, so that
// one matcher checks both which entries were kept and their order.
std::vector<std::string> names(const detail::FolderTree& tree) {
    std::vector<std::string> out;
    for (const auto& entry : tree.entries) out.push_back(entry.name);
    return out;
}

// The tree mixes entries the walk keeps with entries it must skip. The expected list shows names
// sorted byte by byte under the root folder's own name. Folders end in a slash and come right
// before their contents. The valid UTF-8 name sorts last because its first byte is above every
// ASCII byte.
TEST(FolderWalkTest, TheWalkKeepsWhatUnpacksSafelyAndSaysWhatItLeavesOut) {
    TempDir dir;
    const auto root = dir.path() / "photos";
    writeFile(root / "b.txt", "bee");
    writeFile(root / "a.jpg", "aaa");
    // The 0755 bits set here must come back unchanged in the entry's mode, next to the
    // regular-file type.
    fs::permissions(root / "a.jpg", fs::perms(0755));
    writeFile(root / "sub" / "c.txt", "sea");
    // An empty folder still becomes an entry of its own, so it exists again when the archive is
    // unpacked.
    fs::create_directories(root / "empty");
    // A name that merely begins with two dots is not a parent step, so the walk keeps it.
    writeFile(root / "..dots.txt", "a name that only starts with dots");
    writeFile(root / "\xc3\xbcn\xc3\xaf.txt", "UTF-8");
    writeFile(dir.path() / "outside.txt", "not shared");
    // Both links are skipped, whether the target lies outside the tree or inside it. Each skip
    // line quotes the link's target exactly as written.
    fs::create_symlink("../outside.txt", root / "link-out");
    fs::create_symlink("b.txt", root / "link-in");
    // A named pipe and a bound socket give the walk two special files that it cannot store.
    // Binding the socket is what creates its file at root/sock.
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
    const int unixSocket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
    const auto socketPath = (root / "sock").string();
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(::bind(unixSocket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A backslash in a name could be read as a separator when the archive is unpacked, so the walk
    // leaves this file out with a line rather than refusing the share.
    writeFile(root / "..\\..\\windows.txt", "climbs out on Windows");
    writeFile(root / "latin-\xe9.txt", "not UTF-8");

    // The socket is closed only after the walk, so it is still bound while the tree is read.
    const auto tree = detail::walkFolders({root});
    ::close(unixSocket);
    EXPECT_THAT(names(tree), ElementsAre("photos/", "photos/..dots.txt", "photos/a.jpg",
                                         "photos/b.txt", "photos/empty/", "photos/sub/",
                                         "photos/sub/c.txt", "photos/\xc3\xbcn\xc3\xaf.txt"));
    EXPECT_EQ(tree.archiveName, "photos.zip");
    // entries[0] is the root folder, entries[2] is a.jpg and entries[3] is b.txt, following the
    // sorted order above. The size of b.txt is the three bytes of "bee".
    EXPECT_TRUE(S_ISDIR(tree.entries[0].mode));
    EXPECT_EQ(tree.entries[2].mode, S_IFREG | 0755u);
    EXPECT_EQ(tree.entries[3].size, 3u);
    // Skip lines are sorted by name as well. The byte that is not valid UTF-8 appears escaped as
    // \xe9 inside the quoted name.
    EXPECT_THAT(
        tree.skipped,
        ElementsAre(HasSubstr("\"photos/..\\..\\windows.txt\": a backslash"),
                    HasSubstr("\"photos/latin-\\xe9.txt\": its name is not UTF-8"),
                    HasSubstr("\"photos/link-in\": a symbolic link (to \"b.txt\")"),
                    HasSubstr("\"photos/link-out\": a symbolic link (to \"../outside.txt\")"),
                    HasSubstr("\"photos/pipe\": a named pipe"),
                    HasSubstr("\"photos/sock\": a socket")));
}

// A problem inside the tree only skips an entry. A problem with a path the user named refuses the
// whole walk with a UserError, and its message must contain the listed phrase.
TEST(FolderWalkTest, SharedPathsThatCannotBeArchivedAreRefusedWithOneLine) {
    TempDir dir;
    writeFile(dir / "one" / "same.txt", "1");
    writeFile(dir / "two" / "same.txt", "2");
    writeFile(dir / "back\\slash", "x");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    // Two files with the same name from different folders would collide at the top of the archive,
    // so that pair is refused as well.
    const struct {
        std::vector<fs::path> paths;
        const char* says;
    } cases[] = {
        {{dir / "missing"}, "does not exist"},
        {{dir / "fifo"}, "is neither a file nor a folder"},
        {{dir / "one" / "same.txt", dir / "two" / "same.txt"}, "Two of the shared paths are named"},
        {{dir / "back\\slash"}, "backslash"},
    };
    // ADD_FAILURE records an accepted case and lets the loop go on to the others. An exception of
    // any other type escapes the loop and fails the test.
    for (const auto& [paths, says] : cases) {
        try {
            detail::walkFolders(paths);
            ADD_FAILURE() << "accepted " << paths.front();
        } catch (const UserError& e) {
            EXPECT_THAT(e.what(), HasSubstr(says));
        }
    }
    // Several paths are named after the folder of the first.
    EXPECT_EQ(detail::archiveNameFor({dir / "one" / "same.txt", dir / "two"}), "one.zip");
    // The ".." is resolved before naming, so "one/.." takes the name of the temporary folder
    // itself.
    EXPECT_EQ(detail::archiveNameFor({dir / "one" / ".."}),
              dir.path().filename().string() + ".zip");
}

// The refusal names only the unreadable file and never mentions its readable neighbour.
TEST(FolderWalkTest, UnreadableFilesRefuseTheShareNamingThem) {
    TempDir dir;
    // The folder is opened to 0755 so that the forked child, once it has given up root, can still
    // enter it.
    fs::permissions(dir.path(), fs::perms(0755));
    writeFile(dir / "tree" / "ok.txt", "fine");
    writeFile(dir / "tree" / "deep" / "secret.txt", "private");
    // At 0600 a root-owned file cannot be read by the dropped ids. A non-root owner could still
    // read it, which is why that branch removes every permission.
    fs::permissions(dir / "tree" / "deep" / "secret.txt", fs::perms(0600));
    // Turns either outcome into text, so that both branches, and the child through its pipe, hand
    // the result back the same way.
    auto walk = [&]() -> std::string {
        try {
            detail::walkFolders({dir / "tree"});
            return "accepted";
        } catch (const UserError& e) {
            return e.what();
        }
    };
    std::string message;
    if (::geteuid() != 0) {
        fs::permissions(dir / "tree" / "deep" / "secret.txt", fs::perms::none);
        message = walk();
    } else {
        // Root reads everything: the walk runs as an ordinary user instead.
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        // The child walks the tree and writes what it saw into the pipe. The parent reads that
        // text back as the message to check.
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipeFds[0]);
            // Exit status 3 marks a failed drop of ids, which the parent's exit-status check then
            // reports. _exit skips the test framework's exit handlers in the child.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
            const auto said = walk();
            (void)!::write(pipeFds[1], said.data(), said.size());
            ::_exit(0);
        }
        ::close(pipeFds[1]);
        // The parent has closed its copy of the write end, so read returns 0 once the child is
        // done and the loop ends.
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) message.append(buffer, got);
        ::close(pipeFds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The message gives the path under the shared tree, followed by the system's error text in
    // parentheses.
    EXPECT_THAT(message, HasSubstr("deep/secret.txt\" cannot be read (Permission denied)"));
    EXPECT_THAT(message, ::testing::Not(HasSubstr("ok.txt")));
}

}  // namespace
}  // namespace pwg
