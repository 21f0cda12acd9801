#pragma once
// The walk through the folders and files of a share, before the link exists:
// what goes into the archive, under which name, in which order, and what is
// left out and why.
//
// - Every shared path is one top-level name in the archive (a folder's name
//   is the first part of the names of everything in it), so that unpacking
//   gives one folder per shared folder, not files strewn over the reader's
//   current folder.
// - The order is fixed by the names alone (byte order, a folder's contents
//   right after it), so the same tree always gives the same archive.
// - Symbolic links inside the tree are never followed, so nothing outside
//   the shared folders is ever read; they are left out with one line each.
//   The shared paths themselves are what the user named and are followed.
// - Devices, named pipes and sockets are left out with one line each, and
//   so are names that could not be unpacked safely everywhere (a backslash
//   is a folder separator to Windows readers; bytes that are not UTF-8 have
//   no name in the archive's encoding).
// - Files and folders that cannot be read refuse the whole share, naming
//   them, before the link exists.
// Folders are walked through descriptors opened without following links, so
// a folder swapped for a link during the walk cannot lead it elsewhere.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pwg::detail {

// One shared path.
struct FolderRoot {
    std::string path;  // absolute, as the user named it (links in it followed)
    std::string name;  // its name in the archive
};

// One file or folder of the archive.
struct FolderEntry {
    std::string name;  // "photos/sub/a.jpg"; a folder's ends with '/'
    std::uint32_t root = 0;
    std::uint64_t size = 0;
    std::uint32_t mode = 0;  // type and permission bits, as they go into the archive
    timespec modified{};
    dev_t device = 0;
    ino_t inode = 0;

    bool isFolder() const { return !name.empty() && name.back() == '/'; }
};

struct FolderTree {
    std::vector<FolderRoot> roots;
    std::vector<FolderEntry> entries;  // in archive order
    std::vector<std::string> skipped;  // one line for each thing left out
    std::string archiveName;           // "photos.zip"

    // Where the entry's bytes are on disk.
    std::string diskPath(const FolderEntry& entry) const;
};

// Walks `paths` (folders and files). UserError when one of them does not
// exist, is neither a file nor a folder, has a name the archive cannot hold
// or the same name as another, or when anything in them cannot be read.
FolderTree walkFolders(const std::vector<std::filesystem::path>& paths);

// The name that the archive of `paths` is downloaded under: "<folder>.zip"
// for one folder; for several paths, the name of the folder that holds the
// first of them, or "files.zip" when that folder has no name.
std::string archiveNameFor(const std::vector<std::filesystem::path>& paths);

// `name` as it can be printed on one line: bytes that are not printable
// UTF-8 are written as \xNN.
std::string printableName(std::string_view name);

}  // namespace pwg::detail
