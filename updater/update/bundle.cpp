#include "updater/update/bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "updater/common/files.h"
#include "updater/errors/errors.h"
#include "updater/update/callbacks.h"
#include "updater/update/download.h"
#include "updater/update/swap.h"

namespace updater::update::detail {

const std::string_view DITTO = OSTREL_DITTO;
const std::string_view CODESIGN = OSTREL_CODESIGN;

namespace {

namespace fs = std::filesystem;
using errors::UpdateCancelled;
using errors::UpdateError;

constexpr char kUnpackFailed[] = "the update could not be unpacked";
constexpr char kNoApplication[] = "this update did not contain the application and was not applied";
constexpr char kNotSigned[] = "this update is not correctly signed and was not applied";

// Staging becomes the install as a whole, so the archive must not be inside it: every install
// would carry a second, stale copy of the application.
fs::path archive_beside(const fs::path& staging) { return sibling(staging, ".zip"); }

void unpack(const std::string& archive_bytes, const fs::path& staging, const Tools& tools) {
    const fs::path archive = archive_beside(staging);
    try {
        common::write_file(archive, archive_bytes);
        run_tool({tools.ditto, "-x", "-k", archive.string(), staging.string()}, kUnpackFailed,
                 tools.timeout);
    } catch (...) {
        // unlink, never a tree removal: a folder that stood in the way of the write is not
        // ours to empty.
        ::unlink(archive.c_str());
        throw;
    }
    ::unlink(archive.c_str());
}

// Everything but the application goes before the signature check, so that what is checked is
// exactly what will be installed. Links are deleted as links, never followed.
void keep_only(const fs::path& staging, const std::string& application) {
    std::vector<fs::path> others;
    for (const fs::directory_entry& entry : fs::directory_iterator(staging)) {
        if (entry.path().filename() != application) others.push_back(entry.path());
    }
    for (const fs::path& path : others) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            common::throw_fs_error("lstat", path, errno);
        }
        if (S_ISDIR(st.st_mode)) {
            common::remove_tree_quietly(path);
        } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            common::throw_fs_error("unlink", path, errno);
        }
    }
}

}  // namespace

void stage_bundle(const manifest::Manifest& m, const std::filesystem::path& staging,
                  const common::Fetcher& fetch, const ProgressFn& on_progress,
                  const CancelFn& should_cancel, const Tools& tools) {
    // Asked once, before anything is fetched: a cancel then leaves nothing to undo.
    if (cancelled(should_cancel)) throw UpdateCancelled(CANCELLED);
    const manifest::FileEntry& archive = m.files().at(0);
    report(on_progress, 0, 1, m.bundle());

    unpack(fetch_and_verify(archive, fetch), staging, tools);

    const fs::path application = staging / m.bundle();
    if (!common::is_existing_dir(application)) throw UpdateError(kNoApplication);
    keep_only(staging, m.bundle());

    run_tool({tools.codesign, "--verify", "--deep", "--strict", application.string()}, kNotSigned,
             tools.timeout);
    report(on_progress, 1, 1, m.bundle());
}

}  // namespace updater::update::detail
