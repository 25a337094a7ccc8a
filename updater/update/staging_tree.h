// Files placed beneath one staging directory through a descriptor of it, held from the moment
// the directory is made until its files are in. Every folder is made relative to the one above
// it and none is entered through a link, so nothing is ever written but beneath the directory
// that this update made: should that directory be removed meanwhile (by another update's sweep),
// every later placement fails instead of making it again, and a bundle missing its files is
// never swapped in. Every file is created new: a name that already stands in staging, such as a
// second manifest path that the file system takes for the same name, is never written twice.
// Safe on several threads at once.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "updater/common/unique_fd.h"

namespace updater::update::detail {

// Where one file goes: the folder that holds it, open, and its name there.
class StagedSlot {
public:
    StagedSlot(common::UniqueFd folder, std::string name, std::filesystem::path shown)
        : folder_(std::move(folder)), name_(std::move(name)), shown_(std::move(shown)) {}

    // Creates the file for writing with `mode` less the umask. Anything already at the name, a
    // link included, fails with EEXIST and stays as it was.
    common::UniqueFd create(mode_t mode) const;

    // The path the file has in staging, for messages.
    const std::filesystem::path& path() const { return shown_; }

private:
    common::UniqueFd folder_;
    std::string name_;
    std::filesystem::path shown_;
};

class StagingTree {
public:
    // Opens the directory at `dir`; a link there is refused. Raises the file-system error.
    explicit StagingTree(const std::filesystem::path& dir);

    // Makes the folders on the way to `rel`, a manifest path already checked by safe_relpath,
    // each with the default mode less the umask (one that exists is fine, also when another
    // thread has just made it), and returns the place of its file. Raises the file-system error
    // naming the folder concerned: ENOENT once the staging directory is gone, ENOTDIR or ELOOP
    // where a file or a link stands on the way.
    StagedSlot prepare(std::string_view rel) const;

    // Raises the file-system error naming the file (ENOENT when it is missing) unless a regular
    // file stands at `rel`. Run once every file is in: a removal of staging that ran while files
    // were placed (another update's sweep) may have taken files placed earlier and left the
    // folders that later ones kept from being removed.
    void expect_file(std::string_view rel) const;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    common::UniqueFd dir_;
};

}  // namespace updater::update::detail
