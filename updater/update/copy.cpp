#include "updater/update/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string_view>

#include "updater/common/files.h"
#include "updater/common/unique_fd.h"

namespace updater::update::detail {
namespace {

using common::counts_as_absent;
using common::throw_fs_error;
using common::UniqueFd;

#ifdef __APPLE__
std::uint32_t carried_flags(std::uint32_t flags) {
    flags &= UF_SETTABLE;
#ifdef UF_COMPRESSED
    flags &= ~UF_COMPRESSED;
#endif
#ifdef UF_TRACKED
    flags &= ~UF_TRACKED;
#endif
#ifdef UF_DATAVAULT
    flags &= ~UF_DATAVAULT;
#endif
#ifdef SF_DATALESS
    flags &= ~SF_DATALESS;
#endif
    return flags;
}
#endif

// Permission bits, then times (the writes above have just changed the modification time),
// then flags last, since a flag such as immutable would refuse the other two.
void keep_metadata(int fd, const struct stat& st, const std::filesystem::path& path) {
    if (::fchmod(fd, st.st_mode & 07777) != 0) throw_fs_error("fchmod", path, errno);
    const struct timespec times[2] = {common::accessed_time(st), common::modified_time(st)};
    if (::futimens(fd, times) != 0) throw_fs_error("futimens", path, errno);
#ifdef __APPLE__
    // Only flags that the file's owner may set are a choice worth carrying: the system's own
    // flags need privilege, and some user flags say how the file is stored (compressed, tracked,
    // in a data vault, dataless), which the new file does not share. A flag that the system
    // still refuses, or a file system without flags, costs the flags, not the update.
    if (const std::uint32_t flags = carried_flags(st.st_flags); flags != 0) {
        (void)::fchflags(fd, flags);
    }
#endif
}

}  // namespace

bool copy_live_file(const std::filesystem::path& from, const StagedSlot& to) {
    // Non-blocking, so that opening a pipe does not wait for a writer; it is refused below.
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!in) {
        if (counts_as_absent(errno)) return false;
        throw_fs_error("open", from, errno);
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw_fs_error("fstat", from, errno);
    if (!S_ISREG(st.st_mode)) throw_fs_error("copy", from, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);

    UniqueFd out = to.create(0600);
    const std::unique_ptr<char[]> piece(new char[COPY_PIECE_BYTES]);
    for (;;) {
        const ssize_t n = ::read(in.get(), piece.get(), COPY_PIECE_BYTES);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_fs_error("read", from, errno);
        }
        if (n == 0) break;
        common::write_all(out.get(), std::string_view(piece.get(), static_cast<std::size_t>(n)),
                          to.path());
    }
    keep_metadata(out.get(), st, to.path());
    common::close_checked(out, to.path());
    return true;
}

}  // namespace updater::update::detail
