#include "updater/update/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "updater/common/files.h"
#include "updater/common/unique_fd.h"

namespace updater::update::detail {
namespace {

using common::counts_as_absent;
using common::throw_fs_error;
using common::UniqueFd;

void write_all(int fd, const char* data, std::size_t size, const std::filesystem::path& path) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_fs_error("write", path, errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Permission bits, then times (the writes above have just changed the modification time),
// then flags last, since a flag such as immutable would refuse the other two.
void keep_metadata(int fd, const struct stat& st, const std::filesystem::path& path) {
    if (::fchmod(fd, st.st_mode & 07777) != 0) throw_fs_error("fchmod", path, errno);
    const struct timespec times[2] = {common::accessed_time(st), common::modified_time(st)};
    if (::futimens(fd, times) != 0) throw_fs_error("futimens", path, errno);
#ifdef __APPLE__
    // A file system without flags has nothing to keep.
    if (::fchflags(fd, st.st_flags) != 0 && errno != ENOTSUP && errno != EOPNOTSUPP) {
        throw_fs_error("fchflags", path, errno);
    }
#endif
}

}  // namespace

bool copy_live_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Non-blocking, so that opening a pipe does not wait for a writer; it is refused below.
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!in) {
        if (counts_as_absent(errno)) return false;
        throw_fs_error("open", from, errno);
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw_fs_error("fstat", from, errno);
    if (!S_ISREG(st.st_mode)) throw_fs_error("copy", from, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);

    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) throw_fs_error("open", to, errno);
    const std::unique_ptr<char[]> piece(new char[COPY_PIECE_BYTES]);
    for (;;) {
        const ssize_t n = ::read(in.get(), piece.get(), COPY_PIECE_BYTES);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_fs_error("read", from, errno);
        }
        if (n == 0) break;
        write_all(out.get(), piece.get(), static_cast<std::size_t>(n), to);
    }
    keep_metadata(out.get(), st, to);
    common::close_checked(out, to);
    return true;
}

}  // namespace updater::update::detail
