#include "updater/common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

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

// Empties the directory open at `dir` (and closes it). Works through descriptors and
// *at() calls with O_NOFOLLOW so that a directory swapped for a link while we descend is
// left in place rather than entered.
void empty_directory(int dir) noexcept {
    DIR* stream = ::fdopendir(dir);
    if (stream == nullptr) {
        ::close(dir);
        return;
    }
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            const int child =
                ::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) empty_directory(child);
            ::unlinkat(dir, entry->d_name, AT_REMOVEDIR);
        } else {
            ::unlinkat(dir, entry->d_name, 0);
        }
    }
    ::closedir(stream);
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
        const int dir = ::openat(parent_fd.get(), name.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0) return;
        empty_directory(dir);
        ::unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR);
    } catch (...) {
        // Out of memory for two short names: nothing is removed, which is allowed.
    }
}

}  // namespace updater::common
