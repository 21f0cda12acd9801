/*
 * Builds the FolderTree for a folder archive. Each given path is checked and named, then every
 * folder is walked depth-first through descriptors, with names sorted so entries come out in a
 * fixed order. Files are only checked for readability, never read. Symbolic links, special files,
 * and names that are not UTF-8, contain a backslash or are too long are recorded in `skipped` with
 * a reason. Unreadable paths are collected by the Walker, and after all roots finish() turns them
 * into one UserError that refuses the whole share.
 */
#include "bases/Content/detail/FolderWalk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "bases/Content/detail/Descriptor.hpp"
#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Interrupt.hpp"
#include "bases/Kernel/Utf8.hpp"

namespace pwg::detail {

namespace fs = std::filesystem;

namespace {

// A ZIP name's length field has 16 bits.
constexpr std::size_t MAX_NAME_BYTES = 0xFFFF;
// How often the walk looks whether the user pressed Ctrl+C.
constexpr std::size_t INTERRUPT_CHECK_EVERY = 4096;
// Unreadable paths named in the refusal; the rest are counted.
constexpr std::size_t UNREADABLE_NAMED = 3;

// Quotes a name for the sharer's messages, with control bytes and broken UTF-8 escaped by
// printableName.
std::string inQuotes(std::string_view name) {
    return "\"" + printableName(name) + "\"";
}

// Why a name cannot go into the archive as it is, or nothing when it can.
std::optional<std::string> unsafeName(std::string_view name) {
    if (!isValidUtf8(name)) return "its name is not UTF-8";
    if (name.find('\\') != std::string_view::npos)
        return "a backslash in a name separates folders on Windows";
    return std::nullopt;
}

// Keeps the file-type bits and the nine permission bits, dropping setuid, setgid and sticky. For
// example, 0104755 becomes 0100755.
std::uint32_t archiveMode(const struct stat& info) {
    return static_cast<std::uint32_t>((info.st_mode & S_IFMT) | (info.st_mode & 0777));
}

FolderEntry entryFor(std::string name, std::uint32_t root, const struct stat& info) {
    FolderEntry entry;
    entry.name = std::move(name);
    entry.root = root;
    // Only regular files carry a size; a folder gets 0 whatever st_size says.
    entry.size = S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
    entry.mode = archiveMode(info);
    entry.modified = info.st_mtim;
    entry.device = info.st_dev;
    entry.inode = info.st_ino;
    return entry;
}

// readlinkat does not add a terminator, so the buffer is cut to the byte count it answers. A
// failure gives "", which the message then shows as an empty quoted target.
std::string linkTarget(int directory, const char* name) {
    std::string target(4096, '\0');
    const ssize_t got = ::readlinkat(directory, name, target.data(), target.size());
    if (got < 0) return "";
    target.resize(static_cast<std::size_t>(got));
    return target;
}

// Picks the reason line for a special file; any other type gets the general line.
const char* notAFile(mode_t mode) {
    if (S_ISFIFO(mode)) return "a named pipe is not a file";
    if (S_ISSOCK(mode)) return "a socket is not a file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device is not a file";
    return "it is neither a file nor a folder";
}

using DirectoryHandle = std::unique_ptr<DIR, int (*)(DIR*)>;

// A folder being walked: its open handle, its names in order, and how far
// the walk has come through them.
struct Frame {
    DirectoryHandle handle;
    std::string prefix;  // its archive name, ending with '/'
    std::vector<std::string> names;
    std::size_t next = 0;
};

// Appends entries and skipped lines to the tree in walk order, and holds unreadable paths until
// finish().
class Walker {
  public:
    explicit Walker(FolderTree& tree) : tree_(tree) {}

    // A root file becomes one entry under its own name. A root folder becomes an entry ending in
    // '/', and its contents follow it. Both use fstat of the opened descriptor, so the entry
    // describes what was opened rather than the earlier ::stat. O_NONBLOCK and O_NOCTTY keep the
    // open from waiting on a FIFO or taking a terminal.
    void addRoot(std::uint32_t root, const struct stat& info) {
        const auto& [path, name] = tree_.roots[root];
        if (S_ISREG(info.st_mode)) {
            Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
            struct stat opened {};
            // unreadable returns void, so this `return` records the path and stops.
            if (!file || ::fstat(file.get(), &opened) != 0) return unreadable(path, errno);
            tree_.entries.push_back(entryFor(name, root, opened));
            return;
        }
        Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat opened {};
        if (!folder || ::fstat(folder.get(), &opened) != 0) return unreadable(path, errno);
        tree_.entries.push_back(entryFor(name + "/", root, opened));
        walk(root, std::move(folder), name + "/");
    }

    // Names at most the first three unreadable paths and counts the rest; with five, the message
    // lists three and ends "and 2 more cannot be read".
    void finish() const {
        if (unreadable_.empty()) return;
        std::string message = unreadable_.front();
        for (std::size_t i = 1; i < std::min(unreadable_.size(), UNREADABLE_NAMED); ++i)
            message += "; " + unreadable_[i];
        if (unreadable_.size() > UNREADABLE_NAMED)
            message += "; and " + std::to_string(unreadable_.size() - UNREADABLE_NAMED) +
                       " more cannot be read";
        throw UserError(message +
                        ". Nothing was shared: make them readable, or share without them.");
    }

  private:
    void unreadable(const std::string& path, int error) {
        unreadable_.push_back(inQuotes(path) + " cannot be read (" + std::strerror(error) + ")");
    }

    void leaveOut(const std::string& name, const std::string& why) {
        tree_.skipped.push_back("Left out " + inQuotes(name) + ": " + why + ".");
    }

    // Iterative depth-first walk. Each Frame holds one open folder and its sorted names. A child
    // folder is pushed right after its own entry, so its contents come before its parent's next
    // name.
    void walk(std::uint32_t root, Descriptor folder, std::string prefix) {
        std::vector<Frame> stack;
        if (!push(stack, std::move(folder), std::move(prefix), root)) return;
        while (!stack.empty()) {
            // `frame` and `child` are references into the stack, so they are taken again on each
            // turn; push may reallocate the stack.
            Frame& frame = stack.back();
            if (frame.next == frame.names.size()) {
                stack.pop_back();
                continue;
            }
            // visited_ belongs to the Walker, so this check runs once every 4096 names across all
            // roots, not per folder.
            if (++visited_ % INTERRUPT_CHECK_EVERY == 0) interrupt::raiseIfRequested();
            const std::string& child = frame.names[frame.next++];
            const int directory = ::dirfd(frame.handle.get());
            std::string name = frame.prefix + child;
            const auto diskPath = [&] {
                return tree_.diskPath(FolderEntry{.name = name, .root = root});
            };
            // A name that went away between listing and looking is left out;
            // any other failure makes the share refuse the tree.
            const auto cannotLook = [&](int error) {
                if (error == ENOENT)
                    leaveOut(name, "it was removed while the folder was read");
                else
                    unreadable(diskPath(), error);
            };
            // Only the child's own name is checked; the names of its parent folders were checked
            // when those folders were entered.
            if (auto why = unsafeName(child)) {
                leaveOut(name, *why);
                continue;
            }
            struct stat info {};
            // AT_SYMLINK_NOFOLLOW describes a link itself, so links are reported here and never
            // entered.
            if (::fstatat(directory, child.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                cannotLook(errno);
                continue;
            }
            if (S_ISLNK(info.st_mode)) {
                leaveOut(name, "a symbolic link (to " +
                                   inQuotes(linkTarget(directory, child.c_str())) +
                                   ") is not followed");
                continue;
            }
            if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
                leaveOut(name, notAFile(info.st_mode));
                continue;
            }
            if (S_ISDIR(info.st_mode)) name += '/';
            // Measured in bytes after the '/' is added: a 65535-byte folder name becomes 65536
            // bytes and is left out.
            if (name.size() > MAX_NAME_BYTES) {
                leaveOut(name, "its name is too long for an archive");
                continue;
            }
            if (S_ISREG(info.st_mode)) {
                // Nothing is read now: the file only has to be readable.
                if (::faccessat(directory, child.c_str(), R_OK, AT_EACCESS) != 0) {
                    cannotLook(errno);
                    continue;
                }
                tree_.entries.push_back(entryFor(std::move(name), root, info));
                continue;
            }
            // A folder is opened without following a link, in case the name
            // was swapped for one since it was looked at.
            Descriptor opened(::openat(directory, child.c_str(),
                                       O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY));
            struct stat now {};
            if (!opened || ::fstat(opened.get(), &now) != 0) {
                const int error = errno;
                // ELOOP comes from O_NOFOLLOW meeting a link, and ENOTDIR from O_DIRECTORY meeting
                // something that is not a folder.
                if (error == ELOOP || error == ENOTDIR)
                    leaveOut(name, "it was replaced while the folder was read");
                else if (error == ENOENT)
                    leaveOut(name, "it was removed while the folder was read");
                else
                    unreadable(diskPath(), error);
                continue;
            }
            // The folder's entry uses fstat of the opened descriptor and goes in before its
            // contents.
            tree_.entries.push_back(entryFor(name, root, now));
            push(stack, std::move(opened), std::move(name), root);
        }
    }

    // Reads a folder's names in archive order and puts it on the stack.
    bool push(std::vector<Frame>& stack, Descriptor folder, std::string prefix,
              std::uint32_t root) {
        // fdopendir takes over the descriptor only when it succeeds; until release(), the
        // Descriptor still closes it on failure.
        DIR* handle = ::fdopendir(folder.get());
        if (!handle) {
            const int error = errno;
            unreadable(tree_.diskPath(FolderEntry{.name = prefix, .root = root}), error);
            return false;
        }
        folder.release();  // the handle owns it from here on
        Frame frame{DirectoryHandle(handle, &::closedir), std::move(prefix), {}, 0};
        // readdir answers null both at the end and on an error; errno, cleared here, is the only
        // way to tell them apart.
        errno = 0;
        while (const dirent* item = ::readdir(handle)) {
            const std::string_view name = item->d_name;
            if (name != "." && name != "..") frame.names.emplace_back(name);
        }
        if (errno != 0) {
            const int error = errno;
            unreadable(tree_.diskPath(FolderEntry{.name = frame.prefix, .root = root}), error);
            return false;
        }
        // Byte-wise sorting makes the archive order independent of the order in which the
        // directory lists its names.
        std::sort(frame.names.begin(), frame.names.end());
        stack.push_back(std::move(frame));
        return true;
    }

    FolderTree& tree_;
    std::vector<std::string> unreadable_;
    std::size_t visited_ = 0;
};

// The path as the user named it, made absolute, without a trailing '/'.
fs::path absoluteRoot(const fs::path& path) {
    // lexically_normal removes "." and ".." without touching the disk. "/data/photos/" has no
    // filename, so parent_path gives "/data/photos"; "/" has no relative path and stays as it is.
    auto absolute = fs::absolute(path).lexically_normal();
    if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
    return absolute;
}

}  // namespace

// Swaps the root's name at the start of the entry name for the root's disk path. Root
// "/home/u/pics" named "pics" and entry "pics/a/b.jpg" give "/home/u/pics/a/b.jpg".
std::string FolderTree::diskPath(const FolderEntry& entry) const {
    const auto& root = roots[entry.root];
    return root.path + entry.name.substr(root.name.size());
}

// Keeps printable ASCII and whole valid UTF-8 sequences. Control bytes, DEL and any byte that
// starts no valid sequence become \xNN, and scanning resumes at the next byte, so a lone 0xC3 at
// the end gives "\xc3".
std::string printableName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    auto escape = [&out](unsigned char byte) {
        static const char digits[] = "0123456789abcdef";
        out += "\\x";
        out += digits[byte >> 4];
        out += digits[byte & 0xF];
    };
    std::size_t i = 0;
    while (i < name.size()) {
        const auto lead = static_cast<unsigned char>(name[i]);
        // Continuation bytes from 0x80 to 0xBF count as length 2, then fail the UTF-8 check and
        // are escaped one at a time.
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (lead < 0x20 || lead == 0x7F) {
            escape(lead);
            ++i;
        } else if (length == 1) {
            out += static_cast<char>(lead);
            ++i;
        } else if (i + length <= name.size() && isValidUtf8(name.substr(i, length))) {
            out.append(name.substr(i, length));
            i += length;
        } else {
            escape(lead);
            ++i;
        }
    }
    return out;
}

// A single folder gives "<folder>.zip". Otherwise the archive takes the name of the folder holding
// the first path: "/home/u/a.txt" gives "u.zip", while "/x.txt" gives "files.zip".
std::string archiveNameFor(const std::vector<fs::path>& paths) {
    if (paths.empty()) return "files.zip";
    const auto first = absoluteRoot(paths.front());
    std::error_code error;
    // The error_code overload keeps a failing check from throwing; a failure counts as not a
    // folder.
    if (paths.size() == 1 && fs::is_directory(first, error) && !first.filename().empty())
        return first.filename().string() + ".zip";
    const auto holder = first.parent_path().filename().string();
    return (holder.empty() || unsafeName(holder) ? "files" : holder) + ".zip";
}

// Every root is checked and named before any walking begins, so a missing, special or clashing
// path refuses the share before any folder is read.
FolderTree walkFolders(const std::vector<fs::path>& paths) {
    FolderTree tree;
    tree.archiveName = archiveNameFor(paths);
    std::vector<struct stat> rootInfo;
    std::set<std::string> names;
    for (const auto& given : paths) {
        const auto path = absoluteRoot(given);
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            const int error = errno;
            if (error == ENOENT) throw UserError(inQuotes(given.string()) + " does not exist!");
            throw UserError(inQuotes(given.string()) + " cannot be read (" + std::strerror(error) +
                            ").");
        }
        if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
            throw UserError(inQuotes(given.string()) + " is neither a file nor a folder.");
        // The file system's root has no name of its own.
        std::string name = path.filename().empty() ? "root" : path.filename().string();
        if (auto why = unsafeName(name))
            throw UserError(inQuotes(given.string()) + " cannot be shared in an archive: " + *why +
                            ".");
        // Roots are told apart by their last name alone, so "a/docs" and "b/docs" are refused
        // together.
        if (!names.insert(name).second)
            throw UserError("Two of the shared paths are named " + inQuotes(name) +
                            ": share the folder that holds them, or rename one.");
        tree.roots.push_back({path.string(), std::move(name)});
        rootInfo.push_back(info);
    }
    Walker walker(tree);
    for (std::uint32_t root = 0; root < tree.roots.size(); ++root)
        walker.addRoot(root, rootInfo[root]);
    // Throws only after every root has been walked, so the message can list all the unreadable
    // paths found.
    walker.finish();
    return tree;
}

}  // namespace pwg::detail
