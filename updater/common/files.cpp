#include "updater/common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace updater::common {
namespace {

std::error_code os_error(int err) { return {err, std::system_category()}; }

// Stats `path` following links; false when it counts as absent.
bool stat_following(const std::filesystem::path& path, struct stat& st) {
    if (::stat(path.c_str(), &st) == 0) return true;
    const int err = errno;
    if (counts_as_absent(err)) return false;
    throw_fs_error("stat", path, err);
}

bool stat_not_following(const std::filesystem::path& path, struct stat& st) {
    if (::lstat(path.c_str(), &st) == 0) return true;
    const int err = errno;
    if (counts_as_absent(err)) return false;
    throw_fs_error("lstat", path, err);
}

#ifdef UF_IMMUTABLE
// The flags an owner may set that forbid removing a file, or changing a directory's entries.
// Linux has no such flags for an owner to set, so there the removal has none to clear.
#ifdef UF_NOUNLINK
constexpr unsigned long kNoRemovalFlags = UF_IMMUTABLE | UF_APPEND | UF_NOUNLINK;
#else
constexpr unsigned long kNoRemovalFlags = UF_IMMUTABLE | UF_APPEND;
#endif
#endif

// Clears, on the file or directory open at `fd` whose record is `st`, what would keep the
// removal from taking its entries or itself: a directory gets owner read, write and search
// permission (a bundle may carry a read-only folder, and its copy is ours), and both lose the
// flags above. Failures are left to show as the removal's own.
void make_removable(int fd, const struct stat& st) noexcept {
    // Flags first: an immutable directory refuses a change of its mode too.
#ifdef UF_IMMUTABLE
    if ((st.st_flags & kNoRemovalFlags) != 0) ::fchflags(fd, st.st_flags & ~kNoRemovalFlags);
#endif
    if (S_ISDIR(st.st_mode) && (st.st_mode & S_IRWXU) != S_IRWXU) {
        ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
    }
}

// The directory `name` in the directory open at `parent`, opened without following a link and
// made removable; an empty descriptor when it cannot be opened or is not a directory. One its
// owner may not read is given the permission by name first, never through a link.
UniqueFd open_dir_to_remove(int parent, const char* name, const struct stat& st) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd dir(::openat(parent, name, kFlags));
    if (!dir && errno == EACCES &&
        ::fchmodat(parent, name, (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0) {
        dir.reset(::openat(parent, name, kFlags));
    }
    struct stat opened {};
    if (!dir || ::fstat(dir.get(), &opened) != 0 || !S_ISDIR(opened.st_mode)) return {};
    make_removable(dir.get(), opened);
    return dir;
}

#ifdef UF_IMMUTABLE
// A flagged file is opened only to clear its flags; O_NONBLOCK keeps a named pipe swapped in
// from waiting, and nothing but a regular file is touched.
void clear_file_flags(int parent, const char* name, const struct stat& st) noexcept {
    if ((st.st_flags & kNoRemovalFlags) == 0 || !S_ISREG(st.st_mode)) return;
    const UniqueFd file(
        ::openat(parent, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (file && ::fstat(file.get(), &opened) == 0 && S_ISREG(opened.st_mode)) {
        make_removable(file.get(), opened);
    }
}
#endif

// Whether the directory `name` in the directory open at `parent`, whose device is `parent_dev`
// and whose record (links not followed) is `st`, is where another mount begins: a volume
// mounted inside the tree, or on Linux a folder from anywhere bound there, which shares the
// device. What it holds is not the tree's, and emptying it would empty that volume.
bool is_mount_root(int parent, const char* name, const struct stat& st, dev_t parent_dev) {
    if (st.st_dev != parent_dev) return true;
#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT)
    struct statx record {};
    if (::statx(parent, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, 0, &record) == 0 &&
        (record.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
        (record.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
        return true;
    }
#else
    (void)parent;
    (void)name;
#endif
    return false;
}

// One directory on the way down: which directory it is, so that the climb back through ".."
// can be checked, and its whole listing, read before anything in it is removed (removing
// entries while the system walks a directory can make it skip others).
struct Level {
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<std::string> names;
    std::size_t next = 0;
};

std::optional<Level> read_level(int dir) {
    struct stat st {};
    if (::fstat(dir, &st) != 0) return std::nullopt;
    Level level{st.st_dev, st.st_ino, {}, 0};
    // The stream reads through a duplicate, so that the directory stays open for the removal.
    UniqueFd copy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!copy) return level;
    const std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(copy.get()), ::closedir);
    if (!stream) return level;
    // The stream owns the duplicate now.
    static_cast<void>(copy.release());
    while (const dirent* entry = ::readdir(stream.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") level.names.emplace_back(name);
    }
    return level;
}

// Empties the directory open at `top` without following any link. Only one directory of the
// tree is held open at a time, whatever its depth: the walk goes down by name and back up
// through "..", which must lead to the very directory it came from, or the walk stops rather
// than remove anything in a directory that was moved while it was inside.
void empty_directory(UniqueFd top) {
    UniqueFd current = std::move(top);
    std::vector<Level> levels;
    if (std::optional<Level> first = read_level(current.get())) levels.push_back(*first);
    while (!levels.empty()) {
        if (levels.back().next < levels.back().names.size()) {
            const std::string& name = levels.back().names[levels.back().next++];
            struct stat st {};
            if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!S_ISDIR(st.st_mode)) {
#ifdef UF_IMMUTABLE
                clear_file_flags(current.get(), name.c_str(), st);
#endif
                ::unlinkat(current.get(), name.c_str(), 0);
                continue;
            }
            if (is_mount_root(current.get(), name.c_str(), st, levels.back().dev)) continue;
            UniqueFd child = open_dir_to_remove(current.get(), name.c_str(), st);
            if (!child) continue;
            std::optional<Level> below = read_level(child.get());
            if (!below) continue;
            levels.push_back(std::move(*below));
            current = std::move(child);
            continue;
        }
        levels.pop_back();
        if (levels.empty()) return;
        UniqueFd up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (!up || ::fstat(up.get(), &st) != 0 || st.st_dev != levels.back().dev ||
            st.st_ino != levels.back().ino) {
            return;
        }
        current = std::move(up);
        const Level& level = levels.back();
        ::unlinkat(current.get(), level.names[level.next - 1].c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

bool counts_as_absent(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

void close_checked(UniqueFd& owned, const std::filesystem::path& path) {
    const int fd = owned.release();
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw_fs_error("close", path, errno);
}

void throw_fs_error(const char* what, const std::filesystem::path& path, int err) {
    throw std::filesystem::filesystem_error(what, path, os_error(err));
}

std::string read_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw_fs_error("open", path, errno);
    std::string data;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_fs_error("read", path, errno);
        }
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    close_checked(fd, path);
    return data;
}

UniqueFd open_regular_file(const std::filesystem::path& path) {
    // Tested first so that a device is never opened at all (opening some has effects of its
    // own); the descriptor is tested again in case the entry was replaced in between.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw_fs_error("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return {};
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) throw_fs_error("open", path, errno);
    if (::fstat(fd.get(), &st) != 0) throw_fs_error("fstat", path, errno);
    if (!S_ISREG(st.st_mode)) return {};
    return fd;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             std::size_t max_bytes) {
    UniqueFd fd = open_regular_file(path);
    if (!fd) return std::nullopt;
    // One byte more than allowed tells a file of exactly `max_bytes` from a longer one.
    std::string data(max_bytes + 1, '\0');
    std::size_t have = 0;
    while (have < data.size()) {
        const ssize_t n = ::read(fd.get(), data.data() + have, data.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_fs_error("read", path, errno);
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    close_checked(fd, path);
    if (have > max_bytes) return std::nullopt;
    data.resize(have);
    return data;
}

void write_file(const std::filesystem::path& path, std::string_view data) {
    // O_NONBLOCK keeps the open of a named pipe from waiting for a reader; it changes nothing
    // for a regular file's writes.
    constexpr int kFlags =
        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    UniqueFd fd(::open(path.c_str(), kFlags, 0666));
    if (!fd) throw_fs_error("open", path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_fs_error("fstat", path, errno);
    if (!S_ISREG(st.st_mode)) throw_fs_error("open", path, EINVAL);
    write_all(fd.get(), data, path);
    close_checked(fd, path);
}

void write_new_file(const std::filesystem::path& path, std::string_view data) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) throw_fs_error("open", path, errno);
    write_all(fd.get(), data, path);
    close_checked(fd, path);
}

void write_all(int fd, std::string_view data, const std::filesystem::path& path) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_fs_error("write", path, errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool path_exists(const std::filesystem::path& path) {
    struct stat st {};
    return stat_following(path, st);
}

bool is_existing_dir(const std::filesystem::path& path) {
    struct stat st {};
    return stat_following(path, st) && S_ISDIR(st.st_mode);
}

bool entry_exists(const std::filesystem::path& path) {
    struct stat st {};
    return stat_not_following(path, st);
}

bool is_real_dir(const std::filesystem::path& path) {
    struct stat st {};
    return stat_not_following(path, st) && S_ISDIR(st.st_mode);
}

std::string_view without_trailing_separators(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

LastComponent split_last_component(std::string_view path) {
    const std::string_view text = without_trailing_separators(path);
    const std::size_t slash = text.rfind('/');
    if (slash == std::string_view::npos) return {{}, text};
    return {without_trailing_separators(text.substr(0, slash + 1)), text.substr(slash + 1)};
}

void remove_tree_quietly(const std::filesystem::path& path) noexcept {
    // The tree is opened by its last name relative to its parent, with O_NOFOLLOW refusing a
    // link there, which must stay. Opening the path whole would not do: a trailing "/" or
    // "/." makes the system resolve a link in the last component, and then the link's
    // target would be emptied. A last name of "." or ".." cannot be opened safely at all.
    try {
        const LastComponent last = split_last_component(path.native());
        const std::string name(last.name);
        if (name.empty() || name == "." || name == "..") return;
        const std::string parent(last.parent.empty() ? std::string_view(".") : last.parent);
        const UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent_fd) return;
        struct stat st {};
        struct stat parent_st {};
        if (::fstat(parent_fd.get(), &parent_st) != 0 ||
            ::fstatat(parent_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode) ||
            is_mount_root(parent_fd.get(), name.c_str(), st, parent_st.st_dev)) {
            return;
        }
        UniqueFd dir = open_dir_to_remove(parent_fd.get(), name.c_str(), st);
        if (!dir) return;
        empty_directory(std::move(dir));
        ::unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR);
    } catch (...) {
        // Out of memory for the names: whatever was not yet removed stays, which is allowed.
    }
}

}  // namespace updater::common
