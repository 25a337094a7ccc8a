#include "updater/update/staging_tree.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "updater/common/files.h"
#include "updater/common/text.h"

namespace updater::update::detail {
namespace {

using common::throw_fs_error;
using common::UniqueFd;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

UniqueFd StagedSlot::create(mode_t mode) const {
    // O_EXCL also refuses a link at the name, dangling or not, without following it.
    UniqueFd fd(::openat(folder_.get(), name_.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) throw_fs_error("open", shown_, errno);
    return fd;
}

StagingTree::StagingTree(const std::filesystem::path& dir)
    : path_(std::filesystem::absolute(dir).lexically_normal()),
      dir_(::open(dir.c_str(), kFolderFlags)) {
    if (!dir_) throw_fs_error("open", dir, errno);
}

StagedSlot StagingTree::prepare(std::string_view rel) const {
    const std::vector<std::string_view> parts = text::path_components(rel);
    std::filesystem::path shown = path_;
    // A path naming the staging directory itself has no file name to create.
    if (parts.empty()) throw_fs_error("open", shown, EISDIR);

    // Close-on-exec like every other descriptor here: a slot holds it while its file downloads,
    // and a program started meanwhile must not inherit staging.
    UniqueFd folder(::fcntl(dir_.get(), F_DUPFD_CLOEXEC, 0));
    if (!folder) throw_fs_error("dup", shown, errno);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string name(parts[i]);
        shown /= name;
        // Relative to the folder above, which stays the one this update made even when its
        // name is gone: in a removed directory nothing can be made, and that fails the update.
        if (::mkdirat(folder.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
            throw_fs_error("mkdir", shown, errno);
        }
        UniqueFd next(::openat(folder.get(), name.c_str(), kFolderFlags));
        if (!next) throw_fs_error("open", shown, errno);
        folder = std::move(next);
    }
    shown /= std::string(parts.back());
    return StagedSlot(std::move(folder), std::string(parts.back()), std::move(shown));
}

void StagingTree::expect_file(std::string_view rel) const {
    std::string joined;
    for (const std::string_view part : text::path_components(rel)) {
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    const std::filesystem::path shown = path_ / joined;
    struct stat st {};
    if (joined.empty() || ::fstatat(dir_.get(), joined.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        throw_fs_error("stat", shown, joined.empty() ? EISDIR : errno);
    }
    if (!S_ISREG(st.st_mode)) throw_fs_error("stat", shown, ENOENT);
}

}  // namespace updater::update::detail
